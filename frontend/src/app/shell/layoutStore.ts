// The main screen's dock: its handle, the collapsed groups and the screen's current shape.

import type { DockviewApi } from "dockview-react";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Form } from "./layouts";

export interface LayoutState {
  api: DockviewApi | null;
  collapsed: string[];
  form: Form | null;
  setApi(api: DockviewApi | null): void;
  setCollapsed(collapsed: string[]): void;
  setForm(form: Form | null): void;
}

export const layoutStore = createStore<LayoutState>()((set) => ({
  api: null,
  collapsed: [],
  form: null,
  setApi: (api) => set({ api }),
  setCollapsed: (collapsed) => set({ collapsed }),
  setForm: (form) => set({ form }),
}));

export function useLayout<T>(selector: (s: LayoutState) => T): T {
  return useStore(layoutStore, selector);
}
