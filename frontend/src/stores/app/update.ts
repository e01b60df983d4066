// The self-updater's state; it changes only through the update reducer.

import type { SetApp } from "../appStore";
import type { UpdateState } from "../updateReducer";

export interface UpdateSlice {
  update: UpdateState;
  setUpdate(update: UpdateState): void;
}

export const updateData = () => ({ update: { kind: "idle" } as UpdateState });

export const updateActions = (set: SetApp) => ({
  setUpdate: (update: UpdateState) => set({ update }),
});
