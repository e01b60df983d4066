// Reception statistics of the last one, three or seven business days, read back from the statistics files.

import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { readJsonlPaged } from "../../lib/jsonl";
import { measure } from "../../lib/timeline";
import { getTransport } from "../../lib/transport";
import { useApp } from "../../stores/appStore";
import { currentBusinessDay } from "../../stores/reading";
import { channelColours, channelLabels, hourBuckets, parseStatsLine, rateBuckets, statsFilesFor, type StatsRow } from "./statsData";
import { allChannels } from "../../lib/view";

const StatsCharts = lazy(() => import("./StatsCharts"));

export const REFRESH_MS = 60_000;

export interface Timer {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const windowTimer: Timer = {
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (h) => window.clearInterval(h as number),
};

interface Cached {
  size: number;
  rows: StatsRow[];
}

// Reads the chosen files; closed days come from the cache while their size stays; null once aborted.
export async function loadStats(today: string, range: number, cache: Map<string, Cached>, signal: AbortSignal): Promise<StatsRow[] | null> {
  const files = await getTransport().listOutputFiles();
  if (signal.aborted) return null;
  let rows: StatsRow[] = [];
  for (const f of statsFilesFor(files, today, range)) {
    const closed = f.business_day < today;
    const kept = cache.get(f.name);
    if (closed && kept && kept.size === f.size) {
      rows = rows.concat(kept.rows);
      continue;
    }
    const got: StatsRow[] = [];
    const r = await readJsonlPaged(f.name, {
      signal,
      onLines: (lines) => {
        const t0 = performance.now();
        for (const l of lines) {
          const p = parseStatsLine(l);
          if (p && p !== "radio") got.push(p);
        }
        measure("stats:parse", t0);
      },
    });
    if (r.stopped === "aborted") return null;
    if (closed) cache.set(f.name, { size: f.size, rows: got });
    rows = rows.concat(got);
  }
  return rows;
}

const ranges = [
  [1, "今日"],
  [3, "3 日"],
  [7, "7 日"],
] as const;

export function StatsPanel({ timer = windowTimer, now = () => new Date() }: { timer?: Timer; now?: () => Date }) {
  const [range, setRange] = useState(1);
  const [rows, setRows] = useState<StatsRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cache = useRef(new Map<string, Cached>());
  const boundary = useApp((s) => s.config.output?.day_boundary_hour ?? 0);
  const config = useApp((s) => s.config);
  const presets = useApp((s) => s.presets);
  const nowRef = useRef(now);
  nowRef.current = now;

  useEffect(() => {
    const ctl = new AbortController();
    let running = false;
    const refresh = async () => {
      if (running) return;
      running = true;
      try {
        const got = await loadStats(currentBusinessDay(boundary, nowRef.current()), range, cache.current, ctl.signal);
        if (got && !ctl.signal.aborted) {
          setRows(got);
          setError(null);
        }
      } catch (e) {
        if (!ctl.signal.aborted) setError(String(e instanceof Error ? e.message : e));
      } finally {
        running = false;
      }
    };
    void refresh();
    const h = timer.setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      ctl.abort();
      timer.clearInterval(h);
    };
  }, [range, boundary, timer]);

  // The bucketing shows as a "stats:buckets" performance measure, for the speed tests.
  const [rate, counts] = useMemo(() => {
    if (!rows) return [null, null];
    const t0 = performance.now();
    const out = [rateBuckets(rows), hourBuckets(rows)] as const;
    measure("stats:buckets", t0);
    return out;
  }, [rows]);
  const series = useMemo(() => {
    if (!rate) return [];
    const known = allChannels(config, presets).map((c) => c.id);
    const colours = channelColours(rate.channels, known);
    const labels = channelLabels(rate.channels, rate.kinds, rate.overall, config, presets);
    return rate.channels.map((_, i) => ({ label: labels[i], colour: colours[i] }));
  }, [rate, config, presets]);

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1">
        <h2 className="font-bold">統計</h2>
        <div role="group" aria-label="範囲" className="flex">
          {ranges.map(([n, label]) => (
            <button
              key={n}
              type="button"
              aria-pressed={range === n}
              onClick={() => setRange(n)}
              className={`border border-neutral-700 px-2 py-0.5 first:rounded-l last:rounded-r ${range === n ? "bg-sky-800 text-white" : ""}`}
            >
              {label}
            </button>
          ))}
        </div>
        {error !== null && <span className="text-red-400">読めませんでした: {error}</span>}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto p-2">
        {rate && counts && rate.xs.length === 0 && <p className="text-neutral-400">この範囲の統計はまだありません</p>}
        {rate && counts && rate.xs.length > 0 && (
          <Suspense fallback={null}>
            <StatsCharts rate={rate} counts={counts} series={series} />
          </Suspense>
        )}
      </div>
    </div>
  );
}
