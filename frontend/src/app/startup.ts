// What the main root does once on mount: the first loads, the event feed, and the reactions to notices and
// reconnections. Returns the function that undoes it.

import { scheduleAutoCheck, type Timers } from "../stores/updateOps";
import { errorText, getTransport, type PresetList } from "../lib/transport";
import { startAudioOutput } from "../lib/audio";
import { appStore, boundaryHourOf, skippedText } from "../stores/appStore";
import { startEventFeed } from "./eventFeed";
import { reloadConfig, reloadPresets } from "./reloads";
import { seedTodayReading } from "./seedToday";

export function presetsFailedText(e: unknown): string {
  return `プリセットの読み込みに失敗: ${String(e instanceof Error ? e.message : e)}。アプリを再起動してください`;
}

// Start stays disabled while nothing was loaded, so the defaults are never applied over the user's file.
export function configFailedText(e: unknown): string {
  return `設定の読み込みに失敗: ${errorText(e)}。つなぎ直したときに読み直します`;
}

export interface StartupHooks {
  reload: () => void;
  timers?: Timers;
}

export function startMainRoot(hooks: StartupHooks = { reload: () => window.location.reload() }): () => void {
  const t = getTransport();
  const store = appStore.getState;
  let gone = false;
  const seeding = new AbortController();

  t.listDevices()
    .then((d) => store().setDevices(d))
    .catch((e) => console.error("デバイスの列挙に失敗", e));

  const presets = t.presets().catch((e): PresetList => {
    store().toast(presetsFailedText(e));
    return { presets: [], skipped: [] };
  });
  const config = t.loadConfig().catch((e) => {
    store().toast(configFailedText(e));
    throw e;
  });
  Promise.all([presets, config, t.states()])
    .then(([p, c, states]) => {
      const s = store();
      s.setPresets(p.presets);
      s.setConfig(c);
      s.initStatuses(states);
      if (c.radios.length === 0) s.openSettings();
      for (const k of p.skipped) s.toast(skippedText(k.file, k.reason));
      void seedTodayReading(boundaryHourOf(c), { signal: seeding.signal });
    })
    .catch((e) => console.error("初期化に失敗", e));

  void startAudioOutput("main");
  startEventFeed();
  const cancelAutoCheck = scheduleAutoCheck(hooks.timers);

  let baseline: string | null = null;
  if (!t.native)
    t.serverInfo()
      .then((info) => {
        if (baseline === null) baseline = info.version;
      })
      .catch(() => {});

  let reloaded = false;
  const offReconnect = t.onReconnect(() => {
    t.serverInfo()
      .then((info) => {
        if (baseline === null) baseline = info.version;
        else if (info.version !== baseline && !reloaded) {
          reloaded = true;
          hooks.reload();
        }
      })
      .catch(() => {});
    t.states()
      .then((list) => store().replaceStatuses(list))
      .catch((e) => console.error("状態の読み直しに失敗", e));
    reloadConfig().catch((e) => console.error("設定の読み直しに失敗", e));
    void reloadPresets();
  });

  let offNotice: (() => void) | null = null;
  t.onNotice((n) => {
    if (n === "presets_changed") void reloadPresets();
    else if (n === "config_changed") reloadConfig().catch((e) => console.error("設定の読み直しに失敗", e));
  })
    .then((off) => {
      if (gone) off();
      else offNotice = off;
    })
    .catch((e) => console.error("通知の購読に失敗", e));

  return () => {
    gone = true;
    cancelAutoCheck();
    seeding.abort();
    offReconnect();
    offNotice?.();
  };
}
