// The latest constellation snapshot per channel and each view's EVM per second over the last minute, kept
// outside the main store: events only land here, the panel reads it on its own clock.

export type ConstellationView = "raw" | "eq";
export type Point = [number, number];

export interface ConstellationEvent {
  channel_id: string;
  points?: Point[];
  evm?: number | null;
  eq_points?: Point[];
  eq_evm?: number | null;
}

export interface Snapshot {
  raw: { points: Point[]; evm: number | null };
  eq: { points: Point[]; evm: number | null; unsupported: boolean };
  at: number;
}

export const FRESH_MS = 10_000;
export const HISTORY_SECONDS = 60;

export function createConstellationStore() {
  const latestByChannel = new Map<string, Snapshot>();
  const history = { raw: new Map<string, Map<number, number | null>>(), eq: new Map<string, Map<number, number | null>>() };
  const second = (ms: number) => Math.floor(ms / 1000);
  return {
    push(e: ConstellationEvent, now: number = Date.now()): void {
      const snap: Snapshot = {
        raw: { points: e.points ?? [], evm: e.evm ?? null },
        eq: { points: e.eq_points ?? [], evm: e.eq_evm ?? null, unsupported: e.eq_points === undefined },
        at: now,
      };
      latestByChannel.set(e.channel_id, snap);
      const s = second(now);
      for (const view of ["raw", "eq"] as const) {
        let h = history[view].get(e.channel_id);
        if (!h) history[view].set(e.channel_id, (h = new Map()));
        h.set(s, snap[view].evm);
        for (const m of history[view].values()) for (const k of m.keys()) if (k <= s - HISTORY_SECONDS) m.delete(k);
      }
    },
    latest(channelId: string, view: ConstellationView, now: number = Date.now()) {
      const snap = latestByChannel.get(channelId);
      return snap && now - snap.at <= FRESH_MS ? snap[view] : undefined;
    },
    evmSeries(channelId: string, view: ConstellationView, now: number = Date.now()): (number | null)[] {
      const s = second(now);
      const h = history[view].get(channelId);
      return Array.from({ length: HISTORY_SECONDS }, (_, i) => h?.get(s - (HISTORY_SECONDS - 1) + i) ?? null);
    },
    reset(): void {
      latestByChannel.clear();
      history.raw.clear();
      history.eq.clear();
    },
  };
}

export const constellationStore = createConstellationStore();

const SIZE = 64;
export const UNIT_RADIUS = SIZE * 0.28;
export const DOT_RADIUS = 1.1;
const LIMIT = SIZE / 2 - DOT_RADIUS;

// Where a symbol is drawn in the 64 × 64 plot, kept inside its edge.
export function scatterPoint([x, y]: Point): Point {
  let dx = UNIT_RADIUS * x;
  let dy = -UNIT_RADIUS * y;
  const d = Math.hypot(dx, dy);
  if (d > LIMIT) {
    dx = (dx / d) * LIMIT;
    dy = (dy / d) * LIMIT;
  }
  return [SIZE / 2 + dx, SIZE / 2 + dy];
}

const f1 = (v: number) => v.toFixed(1);

// The EVM line's strokes in a 160 × 40 box: values at most 3 apart are joined, a lone one is a dot.
export function evmStrokes(values: readonly (number | null)[]): string[] {
  const n = values.length;
  const x = (i: number) => (n === 1 ? 0 : (i / (n - 1)) * 160);
  const y = (v: number) => 40 - (Math.min(Math.max(v, 0), 0.5) / 0.5) * 40;
  const strokes: [number, number][][] = [];
  let lastIndex = -Infinity;
  values.forEach((v, i) => {
    if (v === null) return;
    if (i - lastIndex > 3 || strokes.length === 0) strokes.push([]);
    strokes[strokes.length - 1].push([x(i), y(v)]);
    lastIndex = i;
  });
  return strokes.map((s) =>
    s.length === 1 ? `M${f1(s[0][0])} ${f1(s[0][1])}L${f1(s[0][0])} ${f1(s[0][1])}` : s.map(([px, py], k) => `${k === 0 ? "M" : "L"}${f1(px)} ${f1(py)}`).join(""),
  );
}
