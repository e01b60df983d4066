// Past logs: the day choices of the recorded files, and loading files into rows with a continuation list.

import { parseRecordLine, readJsonlPaged, type RecordLine } from "../../lib/jsonl";

export const ROW_LIMIT = 200_000;

export type LogKind = "events" | "frames";

export interface DayChoice {
  day: string;
  replay: boolean;
  label: string;
  key: string;
}

export interface OutputFile {
  name: string;
  kind: string;
  channel: string | null;
  business_day: string;
  replay: boolean;
}

export function outputFiles(list: readonly Record<string, unknown>[]): OutputFile[] {
  return list
    .filter((f) => typeof f.name === "string" && typeof f.business_day === "string")
    .map((f) => ({
      name: f.name as string,
      kind: String(f.kind),
      channel: typeof f.channel === "string" ? f.channel : null,
      business_day: f.business_day as string,
      replay: f.replay === true,
    }));
}

export const dayKey = (day: string, replay: boolean) => `${day}|${replay ? "replay" : ""}`;

// Distinct (day, replay) pairs of files of the given kinds: newest day first, live before replay.
export function dayChoices(files: readonly OutputFile[], kinds: readonly string[]): DayChoice[] {
  const seen = new Map<string, DayChoice>();
  for (const f of files) {
    if (!kinds.includes(f.kind)) continue;
    const key = dayKey(f.business_day, f.replay);
    if (!seen.has(key)) seen.set(key, { day: f.business_day, replay: f.replay, key, label: f.replay ? `${f.business_day}（再生）` : f.business_day });
  }
  return [...seen.values()].sort((a, b) => (a.day !== b.day ? (a.day < b.day ? 1 : -1) : Number(a.replay) - Number(b.replay)));
}

export function filesOf(files: readonly OutputFile[], choice: DayChoice | undefined, log: LogKind): OutputFile[] {
  if (!choice) return [];
  return files.filter((f) => f.kind === log && f.business_day === choice.day && f.replay === choice.replay);
}

export const channelOf = (f: OutputFile) => f.channel ?? f.name;

export function channelOptions(files: readonly OutputFile[]): string[] {
  return [...new Set(files.map(channelOf))].sort();
}

export interface FilePlace {
  name: string;
  offset: number;
}

export interface LoadResult {
  rows: RecordLine[];
  continuation: FilePlace[];
  error: string | null;
}

// Reads the files in turn up to the row limit. What is not read, with where it stopped, goes on the continuation.
export async function loadFiles(targets: readonly FilePlace[], opts: { signal: AbortSignal; limit?: number; onProgress?: (bytes: number) => void }): Promise<LoadResult> {
  const limit = opts.limit ?? ROW_LIMIT;
  const rows: RecordLine[] = [];
  const continuation: FilePlace[] = [];
  let done = 0;
  for (let i = 0; i < targets.length; i++) {
    const t = targets[i];
    if (opts.signal.aborted || rows.length >= limit) {
      continuation.push(...targets.slice(i));
      break;
    }
    let last = t.offset;
    try {
      const r = await readJsonlPaged(t.name, {
        offset: t.offset,
        maxLines: limit - rows.length,
        signal: opts.signal,
        onLines: (lines) => {
          for (const l of lines) {
            const rec = parseRecordLine(l);
            if (rec) rows.push(rec);
          }
        },
        onProgress: ({ bytes }) => {
          last = bytes;
          opts.onProgress?.(done + bytes - t.offset);
        },
      });
      if (r.stopped !== "eof") continuation.push({ name: t.name, offset: r.nextOffset ?? last });
    } catch (e) {
      continuation.push({ name: t.name, offset: last }, ...targets.slice(i + 1));
      return { rows, continuation, error: e instanceof Error ? e.message : String(e) };
    }
    done += last - t.offset;
  }
  return { rows, continuation, error: null };
}

// Newest first, unparsable times last, equal times in their order; only the newest `limit` stay.
export function mergeRows(previous: readonly RecordLine[], added: readonly RecordLine[], limit = ROW_LIMIT): { rows: RecordLine[]; cut: boolean } {
  const all = previous.concat(added);
  const keys = all.map((r) => {
    const t = Date.parse(r.ts);
    return Number.isNaN(t) ? -Infinity : t;
  });
  const order = all.map((_, i) => i);
  order.sort((a, b) => {
    const d = keys[b] - keys[a];
    return d > 0 ? 1 : d < 0 ? -1 : a - b;
  });
  const cut = order.length > limit;
  return { rows: (cut ? order.slice(0, limit) : order).map((i) => all[i]), cut };
}
