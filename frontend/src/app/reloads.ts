// Re-reading the configuration and the presets from the native side into the store.

import { getTransport } from "../lib/transport";
import { appStore } from "../stores/appStore";

let latest = 0;

// The latest call wins: an answer to an older call that arrives after a newer call started is dropped.
export async function reloadConfig(): Promise<void> {
  const mine = ++latest;
  const config = await getTransport().loadConfig();
  if (mine !== latest) return;
  const s = appStore.getState();
  if (s.screen === "settings" && s.settingsDirty) {
    s.setExternalConfig(config);
  } else {
    s.setExternalConfig(null);
    s.setConfig(config);
  }
}

export async function reloadPresets(): Promise<void> {
  try {
    const list = await getTransport().presets();
    appStore.getState().setPresets(list.presets);
  } catch (e) {
    console.error("プリセットの読み直しに失敗", e);
  }
}
