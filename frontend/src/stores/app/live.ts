// What the receivers report as it comes: their states, the live frame and record lists, counters, the chosen
// record, and the running reading of trains and notices.

import type { DataRecord, EngineEvent, FrameRecord, StateEntry } from "../../lib/transport";
import type { GetApp, SetApp } from "../appStore";
import { reduceEventBatch, type LiveState, type RadioStatus } from "../reducer";
import { advanceReading, emptyReading, rebuildReading, type Reading } from "../reading";
import { boundaryHourOf } from "./config";
import { withToasts } from "./toasts";

export interface LiveActions {
  selectedEvent: DataRecord | null;
  initStatuses(list: StateEntry[]): void;
  replaceStatuses(list: StateEntry[]): void;
  onEvents(batch: readonly EngineEvent[]): void;
  seedReading(records: readonly DataRecord[]): void;
  select(record: DataRecord | null): void;
  setPaused(paused: boolean): void;
  removeFrames(records: readonly FrameRecord[]): void;
  removeEvents(records: readonly DataRecord[]): void;
  setIqManual(radioId: string, on: boolean): void;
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

const readingOf = (s: Reading): Reading => ({
  trains: s.trains,
  notices: s.notices,
  readingDay: s.readingDay,
  readingClockMs: s.readingClockMs,
});

function readingChanges(prev: Reading, next: Reading): Partial<Reading> {
  const out: Partial<Reading> = {};
  if (next.trains !== prev.trains) out.trains = next.trains;
  if (next.notices !== prev.notices) out.notices = next.notices;
  if (next.readingDay !== prev.readingDay) out.readingDay = next.readingDay;
  if (next.readingClockMs !== prev.readingClockMs) out.readingClockMs = next.readingClockMs;
  return out;
}

export const liveData = () => ({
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
});

export const liveActions = (set: SetApp, get: GetApp): Omit<LiveActions, "selectedEvent"> => ({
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
    const state: Partial<LiveState & Reading> = r.state;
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
  seedReading: (records) => set((s) => readingChanges(s, rebuildReading(readingOf(s), records, boundaryHourOf(s.config)))),
  select: (selectedEvent) => set({ selectedEvent }),
  setPaused: (paused) => set({ paused }),
  removeFrames: (records) => set((s) => ({ frames: removeItems(s.frames, records) })),
  removeEvents: (records) =>
    set((s) => ({
      events: removeItems(s.events, records),
      selectedEvent: s.selectedEvent && records.includes(s.selectedEvent) ? null : s.selectedEvent,
    })),
  setIqManual: (radioId, on) => set((s) => ({ iqManual: { ...s.iqManual, [radioId]: on } })),
});
