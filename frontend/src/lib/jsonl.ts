// Reading the program's JSON-lines files back through the transport, chunk by chunk, and turning a line into a
// record. Shared by the past logs, the statistics charts and the start-up fill of today's trains and notices.

import { getTransport } from "./transport";

export const DEFAULT_CHUNK_BYTES = 4 * 1024 * 1024;

export interface JsonlPagedOptions {
  offset?: number;
  chunkBytes?: number;
  maxLines?: number;
  signal?: AbortSignal;
  onLines?: (lines: string[]) => void;
  onProgress?: (p: { bytes: number }) => void;
}

export interface JsonlPagedResult {
  nextOffset: number | null;
  stopped: "eof" | "max_lines" | "aborted";
}

export async function readJsonlPaged(name: string, options: JsonlPagedOptions = {}): Promise<JsonlPagedResult> {
  const { chunkBytes = DEFAULT_CHUNK_BYTES, maxLines, signal, onLines, onProgress } = options;
  const t = getTransport();
  let offset = options.offset ?? 0;
  let count = 0;
  const ask = (at: number) => {
    const p = t.readJsonl(name, at, chunkBytes);
    // A page asked for ahead and then not wanted (abort, a throwing callback) must not fail unseen.
    p.catch(() => {});
    return p;
  };
  if (signal?.aborted) return { nextOffset: offset, stopped: "aborted" };
  let pending = ask(offset);
  for (;;) {
    const reply = await pending;
    // A reply that comes after the abort is dropped unseen.
    if (signal?.aborted) return { nextOffset: offset, stopped: "aborted" };
    const lines = reply.lines ?? [];
    const next = reply.next_offset ?? offset;
    // A reply that neither gave lines nor moved on would repeat forever: it counts as the end.
    const end = reply.next_offset == null || (lines.length === 0 && reply.next_offset === offset);
    const enough = maxLines !== undefined && count + lines.length >= maxLines;
    // The next page is asked for before this one is handled, so the server reads it meanwhile.
    if (!end && !enough) pending = ask(next);
    count += lines.length;
    onLines?.(lines);
    onProgress?.({ bytes: next });
    if (end) return { nextOffset: null, stopped: "eof" };
    offset = next;
    if (enough) return { nextOffset: offset, stopped: "max_lines" };
    if (signal?.aborted) return { nextOffset: offset, stopped: "aborted" };
  }
}

export type RecordLine = { ts: string; ch: string; kind: string; [key: string]: unknown };

// A record only for a JSON object (not an array) with text "ts", "ch" and "kind".
export function parseRecordLine(line: string): RecordLine | null {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.ts !== "string" || typeof o.ch !== "string" || typeof o.kind !== "string") return null;
  return o as RecordLine;
}
