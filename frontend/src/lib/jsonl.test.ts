import { describe, expect, it, vi } from "vitest";
import { deferred, installTransport } from "../testing/fakeTransport";
import { parseRecordLine, readJsonlPaged } from "./jsonl";

type Reply = { lines: string[]; next_offset: number | null };

// A file served in fixed replies by offset; each request is recorded.
function serve(replies: Record<number, Reply>) {
  const asked: [string, number, number][] = [];
  installTransport({
    readJsonl: async (name: string, offset: number, maxBytes: number) => {
      asked.push([name, offset, maxBytes]);
      const r = replies[offset];
      if (!r) throw new Error(`no chunk at ${offset}`);
      return r;
    },
  });
  return asked;
}

describe("readJsonlPaged", () => {
  it("reads chunk after chunk to the end, handing over lines and offsets", async () => {
    const asked = serve({
      0: { lines: ["a", "b"], next_offset: 10 },
      10: { lines: ["c"], next_offset: 15 },
      15: { lines: ["d"], next_offset: null },
    });
    const got: string[][] = [];
    const progress: number[] = [];
    const r = await readJsonlPaged("f.jsonl", {
      chunkBytes: 8,
      onLines: (l) => got.push(l),
      onProgress: (p) => progress.push(p.bytes),
    });
    expect(r).toEqual({ nextOffset: null, stopped: "eof" });
    expect(got).toEqual([["a", "b"], ["c"], ["d"]]);
    // The last reply has no next offset: the old one is reported.
    expect(progress).toEqual([10, 15, 15]);
    expect(asked).toEqual([
      ["f.jsonl", 0, 8],
      ["f.jsonl", 10, 8],
      ["f.jsonl", 15, 8],
    ]);
  });

  it("asks for the next chunk before handing over the lines of this one", async () => {
    const asked = serve({
      0: { lines: ["a"], next_offset: 3 },
      3: { lines: ["b"], next_offset: null },
    });
    const seen: number[] = [];
    await readJsonlPaged("f", { onLines: () => seen.push(asked.length) });
    // Both chunks were asked for when the first one's lines arrived; no request follows the last.
    expect(seen).toEqual([2, 2]);
  });

  it("a chunk asked for ahead that fails is reported by the read that wants it", async () => {
    serve({ 0: { lines: ["a"], next_offset: 3 } });
    await expect(readJsonlPaged("f")).rejects.toThrow("no chunk at 3");
  });

  it("starts at the given offset with 4 MiB chunks by default", async () => {
    const asked = serve({ 7: { lines: [], next_offset: null } });
    await readJsonlPaged("f", { offset: 7 });
    expect(asked).toEqual([["f", 7, 4194304]]);
  });

  it("counts a reply without lines that does not move on as the end", async () => {
    const asked = serve({ 0: { lines: ["a"], next_offset: 5 }, 5: { lines: [], next_offset: 5 } });
    expect(await readJsonlPaged("f")).toEqual({ nextOffset: null, stopped: "eof" });
    expect(asked.length).toBe(2);
  });

  it("goes on past an empty reply that does move on", async () => {
    serve({ 0: { lines: [], next_offset: 5 }, 5: { lines: ["x"], next_offset: null } });
    const got: string[] = [];
    expect(await readJsonlPaged("f", { onLines: (l) => got.push(...l) })).toEqual({ nextOffset: null, stopped: "eof" });
    expect(got).toEqual(["x"]);
  });

  it("stops at maxLines after a whole chunk, passing the limit by at most that chunk", async () => {
    const asked = serve({
      0: { lines: ["1", "2"], next_offset: 4 },
      4: { lines: ["3", "4", "5"], next_offset: 10 },
      10: { lines: ["6"], next_offset: null },
    });
    const got: string[] = [];
    const r = await readJsonlPaged("f", { maxLines: 3, onLines: (l) => got.push(...l) });
    expect(r).toEqual({ nextOffset: 10, stopped: "max_lines" });
    expect(got).toEqual(["1", "2", "3", "4", "5"]);
    expect(asked.map((a) => a[1])).toEqual([0, 4]);
  });

  it("the end of the file wins over a reached limit", async () => {
    serve({ 0: { lines: ["1", "2"], next_offset: null } });
    expect(await readJsonlPaged("f", { maxLines: 2 })).toEqual({ nextOffset: null, stopped: "eof" });
  });

  it("sends nothing when aborted before the first request", async () => {
    const asked = serve({ 0: { lines: ["a"], next_offset: null } });
    const ac = new AbortController();
    ac.abort();
    expect(await readJsonlPaged("f", { offset: 3, signal: ac.signal })).toEqual({ nextOffset: 3, stopped: "aborted" });
    expect(asked).toEqual([]);
  });

  it("drops a reply that arrives after the abort unseen", async () => {
    const reply = deferred<Reply>();
    installTransport({ readJsonl: () => reply.promise });
    const ac = new AbortController();
    const onLines = vi.fn();
    const onProgress = vi.fn();
    const reading = readJsonlPaged("f", { offset: 20, signal: ac.signal, onLines, onProgress });
    ac.abort();
    reply.resolve({ lines: ["late"], next_offset: 40 });
    expect(await reading).toEqual({ nextOffset: 20, stopped: "aborted" });
    expect(onLines).not.toHaveBeenCalled();
    expect(onProgress).not.toHaveBeenCalled();
  });

  it("ends aborted between chunks at the offset reached", async () => {
    const ac = new AbortController();
    serve({ 0: { lines: ["a"], next_offset: 9 }, 9: { lines: ["b"], next_offset: null } });
    const r = await readJsonlPaged("f", { signal: ac.signal, onLines: () => ac.abort() });
    // The first chunk's own reply came before the abort, so it was handed over; the next request never goes.
    expect(r).toEqual({ nextOffset: 9, stopped: "aborted" });
  });

  it("rejects the whole reading when a request fails", async () => {
    serve({ 0: { lines: ["a"], next_offset: 9 } });
    await expect(readJsonlPaged("f")).rejects.toThrow("no chunk at 9");
  });
});

describe("parseRecordLine", () => {
  it.each([
    ['{"ts":"2024-05-02T10:00:00+09:00","ch":"d1","kind":"call"}', true],
    ['{"ts":"t","ch":"d1","kind":"call","detail":{"x":1}}', true],
    ['{"ts":1,"ch":"d1","kind":"call"}', false],
    ['{"ts":"t","ch":null,"kind":"call"}', false],
    ['{"ts":"t","ch":"d1"}', false],
    ['[{"ts":"t","ch":"d1","kind":"call"}]', false],
    ["null", false],
    ['"text"', false],
    ["{not json", false],
    ["", false],
  ])("%s → record %s", (line, ok) => {
    const r = parseRecordLine(line);
    expect(r !== null).toBe(ok);
    if (ok) expect(r).toEqual(JSON.parse(line));
  });
});
