// Switching a channel's monitoring from the page: the store changes at once, the engine gets the new list, a
// failure says so and leaves the page's list as the user set it.

import { errorText, getTransport } from "../lib/transport";
import { appStore } from "./appStore";

export function toggleMonitored(radioId: string, channelId: string): void {
  const { config, setConfig, toast } = appStore.getState();
  const radio = config.radios.find((r) => r.id === radioId);
  if (!radio) return;
  const monitored = radio.monitored.includes(channelId)
    ? radio.monitored.filter((c) => c !== channelId)
    : [...radio.monitored, channelId];
  setConfig({ ...config, radios: config.radios.map((r) => (r.id === radioId ? { ...r, monitored } : r)) });
  getTransport()
    .applyPatch(radioId, { monitored })
    .catch((e) => toast(`監視の切り替えに失敗: ${errorText(e)}`));
}
