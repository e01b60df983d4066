// The page's memory of the recent reception figures: decode and sync rates from the cumulative counters of
// "rx_quality", the input records behind the saturation figure, and each monitored channel's signal above the
// noise floor measured from the "waterfall" rows. Page memory only, pruned by time.

import type { WaterfallEvent } from "./transport";
import { finiteSorted, quantile } from "./waterfall";

export const RATE_WINDOW_MS = 10_000;
export const ALIVE_SHARE = 0.05;
export const INPUT_WINDOW_MS = 3000;
export const SATURATION_SPACING_MS = 500;
export const SIGNAL_INTERVAL_MS = 250;
export const SIGNAL_SMOOTHING = 0.25;
export const SIGNAL_HALF_BAND_HZ = 2400;

export interface InputRecord {
  clipped: number;
  samples: number;
  gain: number;
  auto: string | { unavailable: string };
}

export interface QualityChannel {
  ch: string;
  expected: number;
  verified: number;
  frames: number;
  sync_full: number;
}

export interface QualityEvent {
  radio_id: string;
  channels?: QualityChannel[];
  input?: InputRecord | null;
}

export interface Target {
  id: string;
  freqHz: number;
}

interface Sample {
  t: number;
  expected: number;
  verified: number;
  frames: number;
  sync: number;
}

interface Window {
  expected: number;
  verified: number;
  frames: number;
  sync: number;
  alive: boolean;
}

export type Clock = () => number;

export function createLiveStats(clock: Clock = () => Date.now()) {
  // radio id -> channel id -> samples
  const quality = new Map<string, Map<string, Sample[]>>();
  const inputs = new Map<string, { t: number; q: InputRecord }[]>();
  const targets = new Map<string, Target[]>();
  const signals = new Map<string, { db: number; at: number }>();
  const measuredAt = new Map<string, number>();

  function windowOf(samples: Sample[], now: number): Window | null {
    const kept = samples.filter((s) => now - s.t <= RATE_WINDOW_MS);
    if (kept.length < 2) return null;
    const a = kept[0];
    const b = kept[kept.length - 1];
    const w = {
      expected: b.expected - a.expected,
      verified: b.verified - a.verified,
      frames: b.frames - a.frames,
      sync: b.sync - a.sync,
      alive: false,
    };
    w.alive = w.verified >= 1 || (w.frames > 0 && w.frames >= ALIVE_SHARE * w.expected);
    return w;
  }

  function rates(lists: Sample[][], now: number) {
    let exp = 0;
    let ver = 0;
    let frames = 0;
    let sync = 0;
    for (const l of lists) {
      const w = windowOf(l, now);
      if (!w || !w.alive) continue;
      if (w.expected > 0) {
        exp += w.expected;
        ver += Math.min(w.verified, w.expected);
      }
      if (w.frames > 0) {
        frames += w.frames;
        sync += w.sync;
      }
    }
    return {
      decode: exp > 0 ? Math.min(1, ver / exp) : null,
      sync: frames > 0 ? Math.min(1, sync / frames) : null,
    };
  }

  function ofChannel(id: string): Sample[][] {
    const out: Sample[][] = [];
    for (const byCh of quality.values()) {
      const l = byCh.get(id);
      if (l) out.push(l);
    }
    return out;
  }

  function ofRadio(id: string): Sample[][] {
    return [...(quality.get(id)?.values() ?? [])];
  }

  function newestInput(radioId: string, now: number) {
    const list = inputs.get(radioId);
    const b = list?.[list.length - 1];
    if (!list || !b || now - b.t > INPUT_WINDOW_MS) return null;
    return { list, b };
  }

  function bandMeasure(e: Pick<WaterfallEvent, "center_hz" | "span_hz" | "bins">, freqHz: number, floor: number): number | null {
    const L = e.bins.length;
    const lo = e.center_hz - e.span_hz / 2;
    const index = (f: number) => ((f - lo) / e.span_hz) * L;
    const from = Math.floor(index(freqHz - SIGNAL_HALF_BAND_HZ));
    const to = Math.ceil(index(freqHz + SIGNAL_HALF_BAND_HZ));
    if (from < 0 || to >= L) return null;
    let sum = 0;
    let n = 0;
    for (let i = from; i <= to; i++)
      if (Number.isFinite(e.bins[i])) {
        sum += e.bins[i];
        n++;
      }
    return n > 0 ? sum / n - floor : null;
  }

  return {
    quality(e: QualityEvent, now: number = clock()): void {
      const channels = e.channels ?? [];
      let byCh = quality.get(e.radio_id);
      if (!byCh) quality.set(e.radio_id, (byCh = new Map()));
      const present = new Set(channels.map((c) => c.ch));
      for (const ch of [...byCh.keys()]) if (!present.has(ch)) byCh.delete(ch);
      for (const c of channels) {
        const s: Sample = { t: now, expected: c.expected, verified: c.verified, frames: c.frames, sync: c.sync_full };
        let list = byCh.get(c.ch) ?? [];
        const prev = list[list.length - 1];
        if (prev && (s.expected < prev.expected || s.verified < prev.verified || s.frames < prev.frames || s.sync < prev.sync))
          list = [];
        else list = list.filter((x) => now - x.t <= RATE_WINDOW_MS);
        list.push(s);
        byCh.set(c.ch, list);
      }
      if (!e.input) {
        inputs.delete(e.radio_id);
        return;
      }
      let list = inputs.get(e.radio_id) ?? [];
      const prev = list[list.length - 1];
      if (prev && (e.input.clipped < prev.q.clipped || e.input.samples < prev.q.samples)) list = [];
      else list = list.filter((x) => now - x.t <= INPUT_WINDOW_MS);
      list.push({ t: now, q: e.input });
      inputs.set(e.radio_id, list);
    },

    spectrum(e: Pick<WaterfallEvent, "radio_id" | "center_hz" | "span_hz" | "bins">, now: number = clock()): void {
      const list = targets.get(e.radio_id);
      if (!list || list.length === 0) return;
      const last = measuredAt.get(e.radio_id);
      if (last !== undefined && now - last < SIGNAL_INTERVAL_MS) return;
      measuredAt.set(e.radio_id, now);
      if (e.bins.length === 0 || !(e.span_hz > 0)) return;
      const sorted = finiteSorted(e.bins);
      if (sorted.length === 0) return;
      const floor = quantile(sorted, 0.5);
      for (const t of list) {
        const m = bandMeasure(e, t.freqHz, floor);
        if (m === null) continue;
        const old = signals.get(t.id);
        const db = old && now - old.at < INPUT_WINDOW_MS ? old.db + (m - old.db) * SIGNAL_SMOOTHING : m;
        signals.set(t.id, { db, at: now });
      }
    },

    setTargets(radioId: string, list: readonly Target[]): void {
      targets.set(radioId, [...list]);
    },

    decodeRate: (channelId: string, now: number = clock()) => rates(ofChannel(channelId), now).decode,
    syncRate: (channelId: string, now: number = clock()) => rates(ofChannel(channelId), now).sync,
    radioDecodeRate: (radioId: string, now: number = clock()) => rates(ofRadio(radioId), now).decode,
    radioSyncRate: (radioId: string, now: number = clock()) => rates(ofRadio(radioId), now).sync,

    saturation(radioId: string, now: number = clock()): number | null {
      const n = newestInput(radioId, now);
      if (!n) return null;
      const { list, b } = n;
      for (let i = list.length - 2; i >= 0; i--) {
        const a = list[i];
        if (b.t - a.t < SATURATION_SPACING_MS) continue;
        const samples = b.q.samples - a.q.samples;
        if (!(samples > 0)) return null;
        return Math.min(1, Math.max(0, (b.q.clipped - a.q.clipped) / samples));
      }
      return null;
    },

    input(radioId: string, now: number = clock()): InputRecord | null {
      return newestInput(radioId, now)?.b.q ?? null;
    },

    signal(channelId: string, now: number = clock()): number | null {
      const s = signals.get(channelId);
      return s && now - s.at < INPUT_WINDOW_MS ? s.db : null;
    },
  };
}

export type LiveStats = ReturnType<typeof createLiveStats>;

export const liveStats: LiveStats = createLiveStats();
