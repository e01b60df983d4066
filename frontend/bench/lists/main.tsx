// The log lists under load in a real browser, beside a bare virtual list of the same rows. Driven by
// lists.bench.mjs; the figures come from the page's own clock, frame callbacks and long-task observer.

import "./bench.css";
import { useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { useVirtualizer } from "@tanstack/react-virtual";
import { LogList } from "../../src/components/LogList";
import { DecodedPanel } from "../../src/features/lists/DecodedPanel";
import type { DataRecord } from "../../src/lib/transport";
import { downlinkKinds, filterRows, recordSearchText } from "../../src/lib/view";
import { appStore } from "../../src/stores/appStore";
import { decodedRow, recordAccess } from "../../src/components/recordRows";

let serial = 0;
function record(): DataRecord {
  const n = serial++;
  const kind = downlinkKinds[n % 12];
  const s = String(n % 60).padStart(2, "0");
  return {
    ts: `2026-12-15T08:${String(Math.floor(n / 60) % 60).padStart(2, "0")}:${s}.${String(n % 1000).padStart(3, "0")}+09:00`,
    radio: "r1",
    ch: n % 3 === 0 ? "d2" : "d1",
    dir: "down",
    kind,
    summary: `${kind} 列番 ${1000 + (n % 9000)}M 編成 ${n % 97} 呼 ${n}`,
    detail: { class_code: "00AF", formation: n % 97, train_no: `${1000 + (n % 9000)}M`, slot: n % 16, radio_number: n % 8192, verified: n % 2 === 0, station: "東京", serial: n },
  };
}
const make = (n: number) => Array.from({ length: n }, record);

const noop = () => {};
const group = (id: string) => id;
const render = (r: DataRecord, lines: 1 | 2) => decodedRow(r, lines, false, group);

// The same rows in a plain virtual list: no filters, no header, no row marks.
let setBare: (rows: DataRecord[]) => void = noop;
function Bare({ initial }: { initial: DataRecord[] }) {
  const [rows, setRows] = useState(initial);
  setBare = setRows;
  const ref = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: rows.length, getScrollElement: () => ref.current, estimateSize: () => 20, overscan: 20 });
  return (
    <div ref={ref} data-testid="log-scroll" style={{ height: "100%", overflow: "auto" }}>
      <div role="list" style={{ height: v.getTotalSize(), position: "relative" }}>
        {v.getVirtualItems().map((it) => {
          const r = rows[it.index];
          return (
            <div key={it.key} role="listitem" style={{ position: "absolute", top: 0, left: 0, height: 20, transform: `translateY(${it.start}px)` }} className="flex items-center gap-2 px-2 whitespace-nowrap">
              {render(r, 1)}
            </div>
          );
        })}
      </div>
    </div>
  );
}

let bigRows: DataRecord[] = [];
function Past() {
  return (
    <LogList<DataRecord>
      title="過去ログ"
      rows={bigRows}
      render={render}
      {...recordAccess}
      channels={[]}
      kindList={downlinkKinds}
      onDelete={noop}
    />
  );
}

const root = createRoot(document.getElementById("root")!);
const frame = () => new Promise<number>((r) => requestAnimationFrame(r));

interface Watch {
  stop(): { p95: number; max: number; frames: number; longTasks: number; longestTask: number; maxRows: number; visible: number };
}

function watch(): Watch {
  const gaps: number[] = [];
  let maxRows = 0;
  let last = performance.now();
  let on = true;
  const tasks: number[] = [];
  const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => tasks.push(e.duration)));
  obs.observe({ type: "longtask" });
  const tick = (t: number) => {
    if (!on) return;
    gaps.push(t - last);
    last = t;
    maxRows = Math.max(maxRows, document.querySelectorAll('[role="listitem"]').length);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame((t) => {
    last = t;
    requestAnimationFrame(tick);
  });
  return {
    stop() {
      on = false;
      obs.disconnect();
      const s = [...gaps].sort((a, b) => a - b);
      const box = document.querySelector('[data-testid="log-scroll"]') as HTMLElement;
      return {
        p95: s[Math.floor(s.length * 0.95)] ?? 0,
        max: s[s.length - 1] ?? 0,
        frames: s.length,
        longTasks: tasks.filter((d) => d > 50).length,
        longestTask: Math.max(0, ...tasks),
        maxRows,
        visible: Math.ceil(box.clientHeight / 20),
      };
    },
  };
}

async function settle() {
  for (let i = 0; i < 10; i++) await frame();
}

// 5,000 rows, a batch of new records every 50 ms for `ms`, trimmed to 5,000 as the store keeps them.
async function live(mode: "list" | "bare", ms: number, batch: number) {
  serial = 0;
  const initial = make(5000);
  if (mode === "list") {
    appStore.setState({ events: initial, selectedEvent: null, paused: false });
    root.render(<DecodedPanel dir="down" />);
  } else root.render(<Bare initial={initial} />);
  await settle();
  let rows = initial;
  const costs: number[] = [];
  const w = watch();
  const timer = setInterval(() => {
    const fresh = make(batch);
    const t0 = performance.now();
    flushSync(() => {
      if (mode === "list") appStore.getState().onEvents(fresh.map((rec) => ({ type: "data", channel_id: rec.ch, rec })));
      else {
        rows = [...fresh.reverse(), ...rows].slice(0, 5000);
        setBare(rows);
      }
    });
    costs.push(performance.now() - t0);
  }, 50);
  await new Promise((r) => setTimeout(r, ms));
  clearInterval(timer);
  const res = w.stop();
  costs.sort((a, b) => a - b);
  return { ...res, updates: costs.length, updateMean: costs.reduce((a, b) => a + b, 0) / costs.length, updateP95: costs[Math.floor(costs.length * 0.95)], held: mode === "list" ? appStore.getState().events.length : rows.length };
}

// 200,000 rows scrolled from top to bottom in `steps` jumps, one per frame.
async function scroll(mode: "list" | "bare", steps: number) {
  serial = 0;
  bigRows = make(200_000);
  root.render(mode === "list" ? <Past /> : <Bare initial={bigRows} />);
  await settle();
  const box = document.querySelector('[data-testid="log-scroll"]') as HTMLElement;
  const w = watch();
  for (let i = 1; i <= steps; i++) {
    box.scrollTop = (i / steps) * (box.scrollHeight - box.clientHeight);
    await frame();
  }
  await frame();
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
  const lastShown = [...document.querySelectorAll('[role="listitem"]')].some((e) => e.textContent?.includes(`呼 ${199_999}`));
  return { ...w.stop(), atEnd, lastShown };
}

// A two-word search over the 200,000 rows once their texts are cached: the filter alone, and typed into the list.
async function search(words: string) {
  serial = 0;
  bigRows = make(200_000);
  root.render(<Past />);
  await settle();
  let t0 = performance.now();
  for (const r of bigRows) recordSearchText(r);
  const cacheMs = performance.now() - t0;
  const access = recordAccess;
  t0 = performance.now();
  const hits = filterRows(bigRows, { text: words }, access).length;
  const filterMs = performance.now() - t0;
  const input = document.querySelector('input[type="search"]') as HTMLInputElement;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  t0 = performance.now();
  flushSync(() => {
    setValue.call(input, words);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  const typedMs = performance.now() - t0;
  await frame();
  const shown = document.body.textContent!.match(/([\d,]+) 行/)?.[1];
  return { cacheMs, filterMs, typedMs, hits, shown };
}

Object.assign(window, { bench: { live, scroll, search } });
(window as unknown as { benchReady: boolean }).benchReady = true;
