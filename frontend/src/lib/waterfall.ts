// The waterfall's pure parts: the colour map, the colour range that follows the levels, the frequency view
// (clamp, zoom, pan, pinch), the ticks under the image and the grouping of monitored channel markers.

export const HISTORY_ROWS = 1024;
export const RANGE_FOLLOW = 0.1;
export const RANGE_TEXT_MS = 500;
export const MARKER_LABEL_PX = 30;
export const TICK_PX = 80;
export const RASTER_HZ = 6250;
export const MONITORED_MARGIN_HZ = RASTER_HZ / 2 + 2 * RASTER_HZ;
export const HALF_BAND_HZ = 2400;
export const NARROWEST_HZ = 25_000;

export interface View {
  lo: number;
  hi: number;
}

export interface Marker {
  id: string;
  freqHz: number;
  label: string;
  name: string;
  dir: string;
  active: boolean;
  voice: boolean;
}

export interface MarkerGroup {
  lo: number;
  hi: number;
  markers: Marker[];
}

export type ViewMode = "monitored" | "full" | "custom";

export function waterfallColor(v: number, lo: number, hi: number): [number, number, number] {
  const out = [0, 0, 0];
  waterfallColorInto(out, 0, v, lo, hi);
  return [out[0], out[1], out[2]];
}

// The same colour written into a pixel buffer at offset p (red, green, blue; opacity left to the caller), so
// a row of a thousand bins allocates nothing.
export function waterfallColorInto(d: { [i: number]: number }, p: number, v: number, lo: number, hi: number): void {
  let o = (v - lo) / Math.max(0.000001, hi - lo);
  if (!(o > 0)) o = 0;
  else if (o > 1) o = 1;
  if (o < 0.4) {
    const u = o / 0.4;
    d[p] = 0;
    d[p + 1] = Math.round(60 * u);
    d[p + 2] = Math.round(40 + 200 * u);
  } else if (o < 0.7) {
    const u = (o - 0.4) / 0.3;
    d[p] = Math.round(230 * u);
    d[p + 1] = Math.round(60 + 120 * u);
    d[p + 2] = Math.round(240 - 240 * u);
  } else {
    const u = (o - 0.7) / 0.3;
    d[p] = Math.round(230 + 25 * u);
    d[p + 1] = Math.round(180 + 75 * u);
    d[p + 2] = Math.round(255 * u);
  }
}

// Linear between neighbours at position p × (n - 1) of an ascending list.
export function quantile(sorted: ArrayLike<number>, p: number): number {
  const pos = p * (sorted.length - 1);
  const i = Math.floor(pos);
  const f = pos - i;
  return i + 1 < sorted.length ? sorted[i] + (sorted[i + 1] - sorted[i]) * f : sorted[i];
}

// The finite levels of a row in ascending order; `scratch`, when large enough, is used instead of a new array.
export function finiteSorted(row: ArrayLike<number>, scratch?: Float64Array): Float64Array {
  const out = scratch && scratch.length >= row.length ? scratch : new Float64Array(row.length);
  let n = 0;
  for (let i = 0; i < row.length; i++) if (Number.isFinite(row[i])) out[n++] = row[i];
  return out.subarray(0, n).sort();
}

export function followRange(
  range: readonly [number, number],
  row: ArrayLike<number>,
  k = RANGE_FOLLOW,
  scratch?: Float64Array,
): [number, number] {
  const s = finiteSorted(row, scratch);
  if (s.length === 0) return [range[0], range[1]];
  const q = quantile(s, 0.05);
  const m = s[s.length - 1];
  return [range[0] + (q - range[0]) * k, range[1] + (m - range[1]) * k];
}

export function clampView(view: View, band: View): View {
  const bandW = band.hi - band.lo;
  const span = Math.min(bandW, Math.max(Math.min(NARROWEST_HZ, bandW), view.hi - view.lo));
  const centre = (view.lo + view.hi) / 2;
  const lo = Math.min(band.hi - span, Math.max(band.lo, centre - span / 2));
  return { lo, hi: lo + span };
}

export function zoomView(view: View, band: View, factor: number, anchor: number): View {
  const bandW = band.hi - band.lo;
  const w = view.hi - view.lo;
  const nw = Math.min(bandW, Math.max(Math.min(NARROWEST_HZ, bandW), w * factor));
  const frac = w > 0 ? (anchor - view.lo) / w : 0.5;
  const lo = anchor - frac * nw;
  return clampView({ lo, hi: lo + nw }, band);
}

export function panView(view: View, band: View, shift: number): View {
  return clampView({ lo: view.lo + shift, hi: view.hi + shift }, band);
}

export interface PinchPoint {
  mid: number;
  dist: number;
}

export function pinchView(start: View, band: View, width: number, from: PinchPoint, now: PinchPoint): View | null {
  if (width <= 0 || from.dist <= 0 || now.dist <= 0) return null;
  const anchor = start.lo + (from.mid / width) * (start.hi - start.lo);
  const z = zoomView(start, band, from.dist / now.dist, anchor);
  const under = z.lo + (now.mid / width) * (z.hi - z.lo);
  return panView(z, band, anchor - under);
}

export function groupMarkers(markers: readonly Marker[]): MarkerGroup[] {
  const on = markers.filter((m) => m.active).sort((a, b) => a.freqHz - b.freqHz);
  const groups: MarkerGroup[] = [];
  for (const m of on) {
    const last = groups[groups.length - 1];
    if (last && m.freqHz - last.markers[last.markers.length - 1].freqHz <= 1.5 * RASTER_HZ) {
      last.markers.push(m);
      last.hi = m.freqHz + HALF_BAND_HZ;
    } else groups.push({ lo: m.freqHz - HALF_BAND_HZ, hi: m.freqHz + HALF_BAND_HZ, markers: [m] });
  }
  return groups;
}

export function groupLabel(g: MarkerGroup): string {
  const labels = g.markers.map((m) => m.label);
  if (labels.length <= 2) return labels.join("・");
  return `${labels[0]}〜${labels[labels.length - 1]}（${labels.length} 波）`;
}

export function currentView(mode: ViewMode, custom: View | null, band: View, markers: readonly Marker[]): View {
  if (mode === "full") return { ...band };
  if (mode === "custom" && custom) return clampView(custom, band);
  const on = markers.filter((m) => m.active).map((m) => m.freqHz);
  if (on.length === 0) return { ...band };
  return clampView({ lo: Math.min(...on) - MONITORED_MARGIN_HZ, hi: Math.max(...on) + MONITORED_MARGIN_HZ }, band);
}

export interface Tick {
  hz: number;
  label: string;
  at: number; // fraction across the view
}

function stepDecimals(step: number): number {
  for (let d = 0; d <= 5; d++) {
    const unit = 10 ** (6 - d);
    if (Math.abs(step / unit - Math.round(step / unit)) < 1e-9) return d;
  }
  return 6;
}

export function frequencyTicks(view: View, width: number): Tick[] {
  const w = view.hi - view.lo;
  if (!(w > 0)) return [];
  const most = Math.max(1, Math.floor(width / TICK_PX));
  let step = 1000;
  search: for (let k = 0; k < 12; k++)
    for (const m of [1, 2.5, 5]) {
      step = 1000 * m * 10 ** k;
      if (w / step <= most) break search;
    }
  const d = stepDecimals(step);
  const out: Tick[] = [];
  for (let hz = Math.ceil(view.lo / step) * step; hz <= view.hi; hz += step) {
    const at = (hz - view.lo) / w;
    if (at < 0.03 || at > 0.97) continue;
    out.push({ hz, label: (hz / 1e6).toFixed(d), at });
  }
  return out;
}

// Up to six decimals, trailing zeros removed, at least one.
export function centreMhzText(hz: number): string {
  const t = (hz / 1e6).toFixed(6).replace(/0+$/, "");
  return t.endsWith(".") ? t + "0" : t;
}

export function widthText(hz: number): string {
  if (hz >= 1e6) return `${(hz / 1e6).toFixed(3)} MHz`;
  const k = hz / 1000;
  return Number.isInteger(k) ? `${k} kHz` : `${k.toFixed(1)} kHz`;
}

export function signedWhole(v: number): string {
  const r = Math.round(v);
  return r < 0 ? `−${-r}` : `${r}`;
}

export function rangeText(range: readonly [number, number]): string {
  return `${signedWhole(range[0])} … ${signedWhole(range[1])} dB`;
}
