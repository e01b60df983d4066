// Toasts: short notes at the window's edge until dismissed.

import type { AppState, SetApp } from "../appStore";

export interface ToastActions {
  toast(text: string): void;
  dismissToast(id: number): void;
}

let nextToastId = 1;

// A toast whose text already stands is not added again: a failing writer repeats its error every 30 s.
export function withToasts(toasts: AppState["toasts"], texts: readonly string[]): AppState["toasts"] {
  let out = toasts;
  for (const text of texts) {
    if (out.some((t) => t.text === text)) continue;
    out = [...out, { id: nextToastId++, text }];
  }
  return out;
}

export const toastActions = (set: SetApp): ToastActions => ({
  toast: (text) => set((s) => ({ toasts: withToasts(s.toasts, [text]) })),
  dismissToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
});
