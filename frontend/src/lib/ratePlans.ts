// How a device reaches a wanted sample rate from the rates it offers, and the gain defaults of device kinds.

import type { SoapyGainElement } from "./transport";

export type RateRange = readonly [number, number];

export type SampleRatePlan =
  | { hwRate: number; kind: "none" }
  | { hwRate: number; kind: "decimate"; factor: number }
  | { hwRate: number; kind: "rational"; up: number; down: number };

export const hackrfRateRanges: readonly RateRange[] = [[2_000_000, 20_000_000]];

const fits = (rate: number, [low, high]: RateRange) => low - 1 <= rate && rate <= high + 1;

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b];
  return a;
}

export function planSampleRate(rate: number, ranges: readonly RateRange[]): SampleRatePlan | null {
  if (!(rate > 0)) return null;
  if (ranges.some((r) => fits(rate, r))) return { hwRate: rate, kind: "none" };
  for (let factor = 2; factor <= 64; factor++)
    if (ranges.some((r) => fits(rate * factor, r))) return { hwRate: rate * factor, kind: "decimate", factor };
  const lows = ranges.map(([low]) => low).filter((low) => low >= rate);
  if (lows.length === 0) return null;
  const low = Math.min(...lows);
  const u = Math.round(rate);
  const c = Math.round(low);
  const g = gcd(u, c);
  const down = c / g;
  if (down > 4096) return null;
  return { hwRate: low, kind: "rational", up: u / g, down };
}

export function planLabel(plan: SampleRatePlan | null): string {
  if (plan === null) return "（この機種では使えない）";
  if (plan.kind === "none") return "";
  const hw = `HW ${(plan.hwRate / 1_000_000).toFixed(3)} M`;
  return plan.kind === "decimate" ? `（${hw} → 1/${plan.factor}）` : `（${hw} → ${plan.up}/${plan.down}）`;
}

export type GainElement = SoapyGainElement;

export function gainStep(step: number): number {
  return step > 0 ? step : 0.5;
}

// The middle of the element's range on its step grid, kept inside the range.
export function defaultGainValue(e: GainElement): number {
  const step = gainStep(e.step_db);
  const mid = Math.round((e.min_db + e.max_db) / 2 / step) * step;
  return Math.min(e.max_db, Math.max(e.min_db, mid));
}

// The R820T tuner's gains in dB, offered while the receiver's own list is not known.
export const rtlGainTable: readonly number[] = [
  0.0, 0.9, 1.4, 2.7, 3.7, 7.7, 8.7, 12.5, 14.4, 15.7, 16.6, 19.7, 20.7, 22.9, 25.4, 28.0, 29.7, 32.8, 33.8, 36.4,
  37.2, 38.6, 40.2, 42.1, 43.4, 43.9, 44.5, 48.0, 49.6,
];
