// Fills the train and notice trackers at start-up from today's events files, so that a page opened in the
// afternoon shows the morning's trains. Only lines of the tracked kinds are parsed: a day's file is mostly
// other records, and a plain text test is far cheaper than a parse.

import { parseRecordLine, readJsonlPaged, type RecordLine } from "../lib/jsonl";
import { getTransport, type DataRecord } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { currentBusinessDay, trainKinds } from "../stores/reading";

export const SEED_CHUNK_BYTES = 8 * 1024 * 1024;

const TRACKED = new Set([...trainKinds, "notice_fragment"]);
const KIND = '"kind":"';

// The records write their members without blanks, so the kind's member can be found as text: some
// "kind":"…" in the line whose value is a tracked kind. A search for the key and a set lookup of the value;
// a regular expression of the nine alternatives costs more than parsing the line.
export function isTrackedLine(line: string): boolean {
  let at = line.indexOf(KIND);
  while (at >= 0) {
    const from = at + KIND.length;
    const end = line.indexOf('"', from);
    if (end < 0) return false;
    if (TRACKED.has(line.slice(from, end))) return true;
    at = line.indexOf(KIND, end);
  }
  return false;
}

export interface SeedOptions {
  signal?: AbortSignal;
  now?: Date;
  // Lets a test count the lines that reach the parser.
  parse?: (line: string) => RecordLine | null;
}

// Resolves to the number of records handed to the store (0 when nothing was seeded).
export async function seedTodayReading(boundaryHour: number, options: SeedOptions = {}): Promise<number> {
  const { signal, now = new Date(), parse = parseRecordLine } = options;
  try {
    const t = getTransport();
    const files = await t.listOutputFiles();
    if (signal?.aborted) return 0;
    const today = currentBusinessDay(boundaryHour, now);
    const kept: DataRecord[] = [];
    for (const f of files) {
      if (f.kind !== "events" || f.replay === true || f.business_day !== today || typeof f.name !== "string") continue;
      const r = await readJsonlPaged(f.name, {
        chunkBytes: SEED_CHUNK_BYTES,
        signal,
        onLines: (lines) => {
          for (const line of lines) {
            if (!isTrackedLine(line)) continue;
            const rec = parse(line);
            if (rec && !("raw_hex" in rec)) kept.push(rec as unknown as DataRecord);
          }
        },
      });
      if (r.stopped === "aborted") return 0;
    }
    if (signal?.aborted || kept.length === 0) return 0;
    appStore.getState().seedReading(kept);
    return kept.length;
  } catch (e) {
    console.error("今日の記録からの列車と通告の読み込みに失敗", e);
    return 0;
  }
}
