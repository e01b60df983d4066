// Filling the trains and notices from a day's events file in a real browser: 200,000 lines, 64 MiB, one in ten
// of a tracked kind, served in chunks by a stand-in transport. The start-up fill beside the same file with every
// line parsed; each also counts the lines that reach the parser. Driven by seed.bench.mjs.

import { isTrackedLine, seedTodayReading } from "../../src/app/seedToday";
import { parseRecordLine, readJsonlPaged } from "../../src/lib/jsonl";
import { createWebTransport, setTransport, type DataRecord, type Transport } from "../../src/lib/transport";
import { appStore, resetAppStore } from "../../src/stores/appStore";

const LINES = 200_000;
const TARGET_BYTES = 64 * 1024 * 1024;
const day = "2026-12-15";
const tracked = ["registration", "call", "call_radio", "call_setup", "notice", "report_a", "report_b", "report_c", "notice_fragment"];
const other = ["clock", "common_channel_status", "zone_info", "unknown_word", "in_zone", "service_ids"];

// Lines of one length, so that the file comes to 64 MiB; ASCII only, so characters count as bytes.
function makeLines(): string[] {
  const lines: string[] = [];
  const width = Math.floor(TARGET_BYTES / LINES) - 1;
  for (let i = 0; i < LINES; i++) {
    const t = i * 400;
    const hh = String(3 + Math.floor(t / 3_600_000) % 20).padStart(2, "0");
    const mm = String(Math.floor(t / 60_000) % 60).padStart(2, "0");
    const ss = String(Math.floor(t / 1000) % 60).padStart(2, "0");
    const kind = i % 10 === 0 ? tracked[(i / 10) % tracked.length] : other[i % other.length];
    const detail: Record<string, unknown> = { train_no: `${1000 + (i % 300)}M`, slot: i % 16, word: "" };
    if (kind === "notice" || kind === "notice_fragment") Object.assign(detail, { message_id: `m${i % 500}`, complete: i % 20 === 0, reception: "verified" });
    const rec = { ts: `${day}T${hh}:${mm}:${ss}.${String(t % 1000).padStart(3, "0")}+09:00`, radio: "r1", ch: "d1", dir: "down", si: i, kind, summary: `${kind} ${i}`, detail };
    let line = JSON.stringify(rec);
    const pad = width - line.length;
    if (pad > 0) line = line.replace('"word":""', `"word":"${"0".repeat(pad)}"`);
    lines.push(line);
  }
  return lines;
}

const lines = makeLines();
const starts: number[] = [];
let bytes = 0;
for (const l of lines) {
  starts.push(bytes);
  bytes += l.length + 1;
}

// The server's answer: whole lines from the offset up to maxBytes (at least one line).
function readJsonl(_name: string, offset: number, maxBytes: number) {
  let i = starts.findIndex((s) => s >= offset);
  if (i < 0) return Promise.resolve({ lines: [], next_offset: null });
  const first = i;
  let size = 0;
  while (i < lines.length && (i === first || size + lines[i].length + 1 <= maxBytes)) size += lines[i++].length + 1;
  return Promise.resolve({ lines: lines.slice(first, i), next_offset: i < lines.length ? starts[i] : null });
}

const base = createWebTransport({
  fetch: (async () => new Response("null")) as unknown as typeof fetch,
  WebSocket: class {} as never,
  setTimeout: () => 0,
  clearTimeout: () => {},
  location: { protocol: "http:", host: "x" },
});
setTransport({
  ...base,
  listOutputFiles: async () => [{ name: `${day}_d1.events.jsonl`, kind: "events", business_day: day, replay: false, size: bytes }],
  readJsonl,
} as Transport);

const now = new Date(2026, 11, 15, 12, 0);

async function seeded() {
  resetAppStore();
  let parsed = 0;
  const t0 = performance.now();
  const n = await seedTodayReading(3, { now, parse: (l) => (parsed++, parseRecordLine(l)) });
  return { ms: performance.now() - t0, parsed, records: n, trains: appStore.getState().trains.size };
}

// The same reading with every line parsed and the kinds picked afterwards.
async function parsedAll() {
  resetAppStore();
  let parsed = 0;
  const t0 = performance.now();
  const kept: DataRecord[] = [];
  const kinds = new Set(tracked);
  await readJsonlPaged(`${day}_d1.events.jsonl`, {
    chunkBytes: 8 * 1024 * 1024,
    onLines: (ls) => {
      for (const l of ls) {
        parsed++;
        const r = parseRecordLine(l);
        if (r && kinds.has(r.kind) && !("raw_hex" in r)) kept.push(r as unknown as DataRecord);
      }
    },
  });
  appStore.getState().seedReading(kept);
  return { ms: performance.now() - t0, parsed, records: kept.length, trains: appStore.getState().trains.size };
}

Object.assign(window, { bench: { seeded, parsedAll, bytes, lines: lines.length }, benchReady: true });

// Parts of the fill on their own: reading with the text test only, and the tracker rebuild of kept records.
async function parts() {
  resetAppStore();
  const kept: DataRecord[] = [];
  const t0 = performance.now();
  await readJsonlPaged(`${day}_d1.events.jsonl`, { chunkBytes: 8 * 1024 * 1024, onLines: (ls) => { for (const l of ls) if (isTrackedLine(l)) kept.push(parseRecordLine(l) as unknown as DataRecord); } });
  const t1 = performance.now();
  appStore.getState().seedReading(kept);
  return { readMs: t1 - t0, rebuildMs: performance.now() - t1 };
}
Object.assign((window as unknown as { bench: object }).bench, { parts });
