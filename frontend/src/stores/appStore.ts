// The page's shared application store: configuration, presets, receiver states, live lists, counters, toasts.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { getTransport, type AppConfig, type DeviceList, type DataRecord, type EngineEvent, type FrameRecord, type Preset, type PresetList, type StateEntry } from "../lib/transport";
import { defaultConfig } from "./defaultConfig";
import { applyRenames, detachPreset, pruneMonitored, type Renames } from "./presetMaintenance";
import { reduceEventBatch, type LiveState, type RadioStatus } from "./reducer";
import { advanceReading, emptyReading, rebuildReading, type Reading } from "./reading";

export { addDays, businessDay, currentBusinessDay, isTrainStale, trainsByRecency, trainKinds } from "./reading";
export type { TrainEntry } from "./reading";

export interface AppState extends LiveState, Reading {
  config: AppConfig;
  presets: Preset[];
  screen: "main" | "settings";
  settingsDirty: boolean;
  externalConfig: AppConfig | null;
  devices: DeviceList;
  selectedEvent: DataRecord | null;
  update: { kind: string; [key: string]: unknown };

  setConfig(config: AppConfig): void;
  setPresets(presets: Preset[]): void;
  presetsChanged(list: PresetList, removedId?: string | null, renames?: Renames | null): void;
  setDevices(devices: DeviceList): void;
  initStatuses(list: StateEntry[]): void;
  replaceStatuses(list: StateEntry[]): void;
  onEvents(batch: readonly EngineEvent[]): void;
  seedReading(records: readonly DataRecord[]): void;
  select(record: DataRecord | null): void;
  setPaused(paused: boolean): void;
  removeFrames(records: readonly FrameRecord[]): void;
  removeEvents(records: readonly DataRecord[]): void;
  toast(text: string): void;
  dismissToast(id: number): void;
  setScreen(screen: "main" | "settings"): void;
  setSettingsDirty(dirty: boolean): void;
  setExternalConfig(config: AppConfig | null): void;
  setUpdate(update: AppState["update"]): void;
  setIqManual(radioId: string, on: boolean): void;
  openSettings(): void;
}

export function skippedText(file: string, reason: string): string {
  return `自分用のプリセット ${file} を読めませんでした: ${reason}`;
}

function zeroStatus(state: StateEntry["state"]): RadioStatus {
  return { state, queue_fill: 0, dropped: 0, overflow: 0, playback: null };
}

// Keeps the same list object when nothing goes.
export function removeItems<T>(list: T[], remove: readonly T[]): T[] {
  if (remove.length === 0) return list;
  const gone = new Set(remove);
  const kept = list.filter((x) => !gone.has(x));
  return kept.length === list.length ? list : kept;
}

let nextToastId = 1;

const readingOf = (s: Reading): Reading => ({
  trains: s.trains,
  notices: s.notices,
  readingDay: s.readingDay,
  readingClockMs: s.readingClockMs,
});

// A configuration read from an older or hand-edited file may lack the output section.
export function boundaryHourOf(config: AppConfig): number {
  const h = config.output?.day_boundary_hour;
  return typeof h === "number" ? h : 3;
}

function readingChanges(prev: Reading, next: Reading): Partial<Reading> {
  const out: Partial<Reading> = {};
  if (next.trains !== prev.trains) out.trains = next.trains;
  if (next.notices !== prev.notices) out.notices = next.notices;
  if (next.readingDay !== prev.readingDay) out.readingDay = next.readingDay;
  if (next.readingClockMs !== prev.readingClockMs) out.readingClockMs = next.readingClockMs;
  return out;
}

export function initialData() {
  return {
    config: defaultConfig,
    presets: [] as Preset[],
    screen: "main" as const,
    settingsDirty: false,
    externalConfig: null,
    devices: { devices: [], errors: [] } as DeviceList,
    frames: [] as FrameRecord[],
    events: [] as DataRecord[],
    statuses: {},
    tcpSink: null,
    processStats: null,
    counts: {},
    iqRecording: {},
    iqManual: {},
    toasts: [],
    selectedEvent: null,
    paused: false,
    ...emptyReading(),
    update: { kind: "idle" },
  };
}

export const appStore = createStore<AppState>()((set, get) => {
  // A toast whose text already stands is not added again: a failing writer repeats its error every 30 s.
  const withToasts = (toasts: AppState["toasts"], texts: readonly string[]) => {
    let out = toasts;
    for (const text of texts) {
      if (out.some((t) => t.text === text)) continue;
      out = [...out, { id: nextToastId++, text }];
    }
    return out;
  };
  return {
    ...initialData(),
    setConfig: (config) => set({ config }),
    setPresets: (presets) => set({ presets }),
    presetsChanged: ({ presets, skipped }, removedId, renames) =>
      set((s) => ({
        presets,
        config: pruneMonitored(applyRenames(removedId ? detachPreset(s.config, removedId) : s.config, renames), presets),
        toasts: withToasts(
          s.toasts,
          skipped.map((k) => skippedText(k.file, k.reason)),
        ),
      })),
    setDevices: (devices) => set({ devices }),
    initStatuses: (list) =>
      set((s) => {
        const statuses = { ...s.statuses };
        let changed = false;
        for (const { radio_id, state } of list) {
          if (statuses[radio_id]) continue;
          statuses[radio_id] = zeroStatus(state);
          changed = true;
        }
        return changed ? { statuses } : {};
      }),
    replaceStatuses: (list) =>
      set((s) => {
        const statuses: Record<string, RadioStatus> = {};
        for (const { radio_id, state } of list) {
          const prev = s.statuses[radio_id];
          statuses[radio_id] = prev ? { ...prev, state } : zeroStatus(state);
        }
        return { statuses };
      }),
    onEvents: (batch) => {
      if (batch.length === 0) return;
      const r = reduceEventBatch(get(), batch);
      const state: Partial<AppState> = r.state;
      // The trackers take every data record, paused or not, in arrival order.
      const records: DataRecord[] = [];
      for (const e of batch) if (e.type === "data") records.push(e.rec);
      if (records.length > 0) {
        const s = get();
        const next = advanceReading(readingOf(s), records, boundaryHourOf(s.config));
        Object.assign(state, readingChanges(s, next));
      }
      if (r.toasts.length > 0) {
        const toasts = withToasts(get().toasts, r.toasts);
        if (toasts !== get().toasts) state.toasts = toasts;
      }
      if (Object.keys(state).length > 0) set(state);
    },
    seedReading: (records) =>
      set((s) => readingChanges(s, rebuildReading(readingOf(s), records, boundaryHourOf(s.config)))),
    select: (selectedEvent) => set({ selectedEvent }),
    setPaused: (paused) => set({ paused }),
    removeFrames: (records) => set((s) => ({ frames: removeItems(s.frames, records) })),
    removeEvents: (records) =>
      set((s) => ({
        events: removeItems(s.events, records),
        selectedEvent: s.selectedEvent && records.includes(s.selectedEvent) ? null : s.selectedEvent,
      })),
    toast: (text) => set((s) => ({ toasts: withToasts(s.toasts, [text]) })),
    dismissToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
    setScreen: (screen) => set({ screen }),
    setSettingsDirty: (settingsDirty) => set({ settingsDirty }),
    setExternalConfig: (externalConfig) => set({ externalConfig }),
    setUpdate: (update) => set({ update }),
    setIqManual: (radioId, on) => set((s) => ({ iqManual: { ...s.iqManual, [radioId]: on } })),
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
  };
});

export function resetAppStore(): void {
  appStore.setState(initialData());
}

export function useApp<T>(selector: (s: AppState) => T): T {
  return useStore(appStore, selector);
}
