// The page's shared application store, one store made of its parts: the configuration and presets (app/config),
// what the receivers report live (app/live), the toasts, the screen and the update state.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import type { LiveState } from "./reducer";
import type { Reading } from "./reading";
import { configActions, configData, type ConfigState } from "./app/config";
import { liveActions, liveData, type LiveActions } from "./app/live";
import { screenActions, screenData, type ScreenState } from "./app/screen";
import { toastActions, type ToastActions } from "./app/toasts";
import { updateActions, updateData, type UpdateSlice } from "./app/update";

export { addDays, businessDay, currentBusinessDay, isTrainStale, trainsByRecency, trainKinds } from "./reading";
export type { TrainEntry } from "./reading";
export { boundaryHourOf, skippedText } from "./app/config";
export { removeItems } from "./app/live";

export interface AppState extends LiveState, Reading, ConfigState, LiveActions, ToastActions, ScreenState, UpdateSlice {}

export type SetApp = StoreApi<AppState>["setState"];
export type GetApp = StoreApi<AppState>["getState"];

export function initialData() {
  return { ...configData(), ...screenData(), ...liveData(), ...updateData() };
}

export const appStore = createStore<AppState>()((set, get) => ({
  ...initialData(),
  ...configActions(set),
  ...liveActions(set, get),
  ...toastActions(set),
  ...screenActions(set, get),
  ...updateActions(set),
}));

export function resetAppStore(): void {
  appStore.setState(initialData());
}

export function useApp<T>(selector: (s: AppState) => T): T {
  return useStore(appStore, selector);
}
