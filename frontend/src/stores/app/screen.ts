// Which screen the window shows, and opening the settings: a page of its own in a browser, a window of its own
// on the desktop.

import { getTransport } from "../../lib/transport";
import type { GetApp, SetApp } from "../appStore";

export interface ScreenState {
  screen: "main" | "settings";
  setScreen(screen: "main" | "settings"): void;
  openSettings(): void;
}

export const screenData = () => ({ screen: "main" as const });

export const screenActions = (set: SetApp, get: GetApp) => ({
  setScreen: (screen: "main" | "settings") => set({ screen }),
  openSettings: () => {
    const t = getTransport();
    if (!t.native) {
      set({ screen: "settings" });
      return;
    }
    const fail = (e: unknown) => get().toast(`設定を開けませんでした: ${e instanceof Error ? e.message : String(e)}`);
    try {
      t.openSettings().catch(fail);
    } catch (e) {
      fail(e);
    }
  },
});
