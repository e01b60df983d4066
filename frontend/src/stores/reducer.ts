// How engine events change the store: one event at a time, or a batch as one update equal to the events
// taken one by one.

import type { DataRecord, EngineEvent, FrameRecord, PlaybackState, RadioState } from "../lib/transport";

export const FRAME_CAP = 5_000;
export const EVENT_CAP = 5_000;

export interface RadioStatus {
  state: RadioState;
  queue_fill: number;
  dropped: number;
  overflow: number;
  playback: PlaybackState | null;
  droppedAt?: number;
}

export interface ChannelCount {
  frames: number;
  events: number;
  lastAt: number;
}

export interface IqRecordingState {
  recording: boolean;
  trigger: string;
  path: string | null;
  bytes: number;
  dropped_chunks: number;
  startedAt: number;
}

export interface Toast {
  id: number;
  text: string;
}

// The members the reducer reads and writes.
export interface LiveState {
  frames: FrameRecord[];
  events: DataRecord[];
  statuses: Record<string, RadioStatus>;
  tcpSink: { target: string; connected: boolean; last_error: string | null; dropped: number } | null;
  processStats: { cpu_percent: number; cores: number } | null;
  counts: Record<string, ChannelCount>;
  iqRecording: Record<string, IqRecordingState>;
  iqManual: Record<string, boolean>;
  toasts: Toast[];
  paused: boolean;
}

// A reducer's wish for a toast; the store gives it its id (and skips a text already standing).
export interface Reduced {
  state: Partial<LiveState>;
  toasts: string[];
}

// The batch's own copy of the counts, made at its first frame or record, with a fresh entry for each channel it
// touches: one copy a batch, not one an event, and the entries of the other channels kept as they were.
class BatchCounts {
  private copy: Record<string, ChannelCount> | null = null;
  private fresh = new Set<string>();
  constructor(private readonly from: Record<string, ChannelCount>) {}

  bump(channel: string, which: "frames" | "events", now: number): void {
    const counts = (this.copy ??= { ...this.from });
    let entry = counts[channel];
    if (!this.fresh.has(channel)) {
      entry = counts[channel] = entry ? { ...entry } : { frames: 0, events: 0, lastAt: 0 };
      this.fresh.add(channel);
    }
    entry[which]++;
    entry.lastAt = now;
  }

  get changed(): Record<string, ChannelCount> | null {
    return this.copy;
  }
}

function fileName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(i + 1);
}

export function writerErrorText(path: string, message: string): string {
  const file = fileName(path);
  if (path.endsWith(".cu8") || /[\\/]iq[\\/]/.test(path)) return `IQ の録音に失敗: ${file} (${message})`;
  if (path.endsWith("_stats.jsonl")) return `統計の書き込みに失敗: ${file} (${message})。この 1 分の統計は記録されません`;
  return `記録ファイルの書き込みに失敗: ${file} (${message})。30 秒後に再試行します`;
}

// Every kind but frame and data, against the given state; frame and data go through the batch's collection.
function reduceOther(s: LiveState, e: EngineEvent, now: number): Reduced {
  switch (e.type) {
    case "radio_status": {
      const prev = s.statuses[e.radio_id];
      const droppedAt = prev && e.dropped > prev.dropped ? now : prev?.droppedAt;
      const next: RadioStatus = {
        state: e.state,
        queue_fill: e.queue_fill,
        dropped: e.dropped,
        overflow: e.overflow,
        playback: e.playback ?? null,
      };
      if (droppedAt !== undefined) next.droppedAt = droppedAt;
      return { state: { statuses: { ...s.statuses, [e.radio_id]: next } }, toasts: [] };
    }
    case "iq_recording": {
      const prev = s.iqRecording[e.radio_id];
      if (!e.recording) {
        const entry: IqRecordingState = {
          recording: false,
          trigger: e.trigger,
          path: e.path ?? prev?.path ?? null,
          bytes: e.bytes ? e.bytes : (prev?.bytes ?? 0),
          dropped_chunks: e.dropped_chunks,
          startedAt: prev?.startedAt ?? 0,
        };
        return {
          state: {
            iqRecording: { ...s.iqRecording, [e.radio_id]: entry },
            iqManual: { ...s.iqManual, [e.radio_id]: false },
          },
          toasts: [],
        };
      }
      const wasRecording = prev?.recording === true;
      const entry: IqRecordingState = {
        recording: true,
        trigger: e.trigger,
        path: e.path ?? null,
        bytes: e.bytes ?? 0,
        dropped_chunks: e.dropped_chunks,
        startedAt: wasRecording ? prev.startedAt : now,
      };
      const state: Partial<LiveState> = { iqRecording: { ...s.iqRecording, [e.radio_id]: entry } };
      if (!wasRecording)
        state.iqManual = { ...s.iqManual, [e.radio_id]: (s.iqManual[e.radio_id] ?? false) || e.trigger === "manual" };
      return { state, toasts: [] };
    }
    case "writer_error":
      return { state: {}, toasts: [writerErrorText(e.path, e.message)] };
    case "tcp_sink_status":
      return {
        state: { tcpSink: { target: e.target, connected: e.connected, last_error: e.last_error, dropped: e.dropped } },
        toasts: [],
      };
    case "process_stats":
      return { state: { processStats: { cpu_percent: e.cpu_percent, cores: e.cores } }, toasts: [] };
    default:
      return { state: {}, toasts: [] };
  }
}

// The batch's items newest first, then the list's, to at most `cap`: one new array a batch.
function front<T>(newestLast: T[], list: T[], cap: number): T[] {
  if (newestLast.length === 0) return list;
  const fresh = Math.min(newestLast.length, cap);
  const out = new Array<T>(Math.min(cap, fresh + list.length));
  for (let i = 0; i < fresh; i++) out[i] = newestLast[newestLast.length - 1 - i];
  for (let i = fresh; i < out.length; i++) out[i] = list[i - fresh];
  return out;
}

export function reduceEvent(s: LiveState, e: EngineEvent, now: number = Date.now()): Reduced {
  return reduceEventBatch(s, [e], now);
}

export function reduceEventBatch(s: LiveState, batch: readonly EngineEvent[], now: number = Date.now()): Reduced {
  const running: LiveState = { ...s };
  const changed: Partial<LiveState> = {};
  const toasts: string[] = [];
  const frames: FrameRecord[] = [];
  const events: DataRecord[] = [];
  const counts = new BatchCounts(s.counts);
  for (const e of batch) {
    if (e.type === "frame") {
      counts.bump(e.channel_id, "frames", now);
      if (!running.paused) frames.push(e.rec);
    } else if (e.type === "data") {
      counts.bump(e.channel_id, "events", now);
      if (!running.paused) events.push(e.rec);
    } else {
      const r = reduceOther(running, e, now);
      Object.assign(running, r.state);
      Object.assign(changed, r.state);
      toasts.push(...r.toasts);
    }
  }
  if (counts.changed) changed.counts = counts.changed;
  if (frames.length > 0) changed.frames = front(frames, s.frames, FRAME_CAP);
  if (events.length > 0) changed.events = front(events, s.events, EVENT_CAP);
  return { state: changed, toasts };
}
