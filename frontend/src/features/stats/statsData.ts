// The statistics files turned into chart data: rows per channel and interval, rates per minute, counts per hour.

import type { AppConfig, Preset } from "../../lib/transport";
import { allChannels } from "../../lib/view";
import { addDays } from "../../stores/reading";

export interface StatsRow {
  ts: string;
  radio: string;
  ch: string;
  frames: number;
  received: number;
  events: number;
  expected?: number;
  verified?: number;
}

export type RateKind = "decode" | "sync" | "mixed";

const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// A channel row, "radio" for a receiver's row (read, not charted), or null for a line to skip.
export function parseStatsLine(line: string): StatsRow | "radio" | null {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.ts !== "string" || typeof o.radio !== "string") return null;
  if (typeof o.ch !== "string") return "radio";
  if (!num(o.frames) || !num(o.received) || !num(o.events)) return null;
  const row: StatsRow = { ts: o.ts, radio: o.radio, ch: o.ch, frames: o.frames, received: o.received, events: o.events };
  if (num(o.expected) && num(o.verified)) {
    row.expected = o.expected;
    row.verified = o.verified;
  } else if (o.expected !== undefined || o.verified !== undefined) return null;
  return row;
}

export interface RateData {
  xs: number[];
  channels: string[];
  values: (number | null)[][];
  kinds: Map<string, RateKind>;
  overall: RateKind;
}

function kindOf(decode: boolean, sync: boolean): RateKind {
  return !sync ? (decode ? "decode" : "sync") : decode ? "mixed" : "sync";
}

const isDecodeRow = (r: StatsRow) => r.expected !== undefined && r.verified !== undefined && r.expected > 0;

// Rates per minute and channel, times 100; a minute without a denominator is a gap.
export function rateBuckets(rows: readonly StatsRow[]): RateData {
  const acc = new Map<string, Map<number, [number, number]>>();
  const seen = new Map<string, { decode: boolean; sync: boolean }>();
  let anyDecode = false;
  let anySync = false;
  let lo = Infinity;
  let hi = -Infinity;
  for (const r of rows) {
    const t = Date.parse(r.ts);
    if (Number.isNaN(t)) continue;
    const m = Math.floor(t / 60_000) * 60;
    lo = Math.min(lo, m);
    hi = Math.max(hi, m);
    let ch = acc.get(r.ch);
    if (!ch) acc.set(r.ch, (ch = new Map()));
    const s = seen.get(r.ch) ?? { decode: false, sync: false };
    seen.set(r.ch, s);
    const b = ch.get(m) ?? [0, 0];
    ch.set(m, b);
    if (isDecodeRow(r)) {
      s.decode = anyDecode = true;
      const expected = r.expected!;
      if (r.verified! >= 1 || r.frames >= 0.05 * expected) {
        b[0] += Math.min(r.verified!, expected);
        b[1] += expected;
      }
    } else {
      s.sync = anySync = true;
      b[0] += r.received;
      b[1] += r.frames;
    }
  }
  const xs: number[] = [];
  if (lo !== Infinity) for (let m = lo; m <= hi; m += 60) xs.push(m);
  const channels = [...acc.keys()].sort();
  const values = channels.map((c) => {
    const ch = acc.get(c)!;
    return xs.map((m) => {
      const b = ch.get(m);
      return b && b[1] > 0 ? (b[0] / b[1]) * 100 : null;
    });
  });
  const kinds = new Map(channels.map((c) => [c, kindOf(seen.get(c)!.decode, seen.get(c)!.sync)]));
  return { xs, channels, values, kinds, overall: kindOf(anyDecode, anySync) };
}

export interface CountData {
  xs: number[];
  frames: number[];
  events: number[];
}

// Sums of frames and records per hour, every hour from the first to the last, empty hours 0.
export function hourBuckets(rows: readonly StatsRow[]): CountData {
  const acc = new Map<number, [number, number]>();
  for (const r of rows) {
    const t = Date.parse(r.ts);
    if (Number.isNaN(t)) continue;
    const h = Math.floor(t / 3_600_000) * 3600;
    const b = acc.get(h) ?? [0, 0];
    acc.set(h, b);
    b[0] += r.frames;
    b[1] += r.events;
  }
  const out: CountData = { xs: [], frames: [], events: [] };
  if (acc.size === 0) return out;
  const keys = [...acc.keys()];
  const lo = Math.min(...keys);
  const hi = Math.max(...keys);
  for (let h = lo; h <= hi; h += 3600) {
    const b = acc.get(h);
    out.xs.push(h);
    out.frames.push(b ? b[0] : 0);
    out.events.push(b ? b[1] : 0);
  }
  return out;
}

export const kindNames: Record<RateKind, string> = {
  decode: "復号率",
  sync: "同期率",
  mixed: "復号率（上りの波と古い記録は同期率）",
};

export const palette = ["#3987e5", "#d95926", "#199e70", "#c98500", "#d55181", "#008300", "#9085e9", "#e66767"] as const;
export const pastPalette = "#898781";

// Colours by the channel's place among the channels of the presets in use; others follow in sorted order.
export function channelColours(channels: readonly string[], known: readonly string[]): string[] {
  const index = new Map(known.map((id, i) => [id, i]));
  let next = known.length;
  for (const c of [...channels].sort()) if (!index.has(c)) index.set(c, next++);
  return channels.map((c) => palette[index.get(c)!] ?? pastPalette);
}

export function channelLabels(channels: readonly string[], kinds: ReadonlyMap<string, RateKind>, overall: RateKind, config: AppConfig, presets: readonly Preset[]): string[] {
  const byId = new Map(allChannels(config, presets).map((c) => [c.id, c]));
  return channels.map((id) => {
    const c = byId.get(id);
    const g = c && typeof c["group"] === "string" && c["group"] !== "" ? (c["group"] as string) : id;
    const base = c ? `${g}${c.direction === "up" ? "↑" : "↓"}` : id;
    return overall === "mixed" && kinds.get(id) === "sync" ? `${base}（同期率）` : base;
  });
}

export function abbreviate(v: number): string {
  const a = Math.abs(v);
  const cut = (x: number) => String(Math.round(x * 10) / 10);
  if (a >= 1_000_000) return `${cut(v / 1_000_000)}M`;
  if (a >= 1000) return `${cut(v / 1000)}K`;
  return String(v);
}


export interface StatsFile {
  name: string;
  business_day: string;
  size: number;
}

// The live statistics files of the range ending today, oldest day first.
export function statsFilesFor(files: readonly Record<string, unknown>[], today: string, range: number): StatsFile[] {
  const first = addDays(today, -(range - 1));
  return files
    .filter((f) => f.kind === "stats" && f.replay !== true && typeof f.name === "string" && typeof f.business_day === "string")
    .map((f) => ({ name: f.name as string, business_day: f.business_day as string, size: Number(f.size ?? 0) }))
    .filter((f) => f.business_day >= first && f.business_day <= today)
    .sort((a, b) => (a.business_day < b.business_day ? -1 : a.business_day > b.business_day ? 1 : a.name < b.name ? -1 : 1));
}
