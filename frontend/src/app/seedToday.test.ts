import { afterEach, describe, expect, it, vi } from "vitest";
import { parseRecordLine } from "../lib/jsonl";
import type { AppConfig } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { defaultConfig } from "../stores/defaultConfig";
import { deferred, installTransport, settle } from "../testing/fakeTransport";
import { isTrackedLine, seedTodayReading, SEED_CHUNK_BYTES } from "./seedToday";
import { startMainRoot } from "./startup";

// 2024-05-02 10:00 local: business day 2024-05-02 with boundary 3.
const NOW = new Date(2024, 4, 2, 10, 0);
const ts = (hms: string) => `2024-05-02T${hms}.000+09:00`;
const line = (o: object) => JSON.stringify(o);
const call = (no: string, hms: string) =>
  line({ ts: ts(hms), radio: "r1", ch: "d1", dir: "down", si: 1, kind: "call", summary: "c", detail: { train_no: no } });

const file = (name: string, day: string, extra: object = {}) => ({ name, kind: "events", business_day: day, replay: false, ...extra });

function serveFiles(files: object[], contents: Record<string, string[]>) {
  const asked: [string, number, number][] = [];
  const h = installTransport({
    listOutputFiles: async () => files as Record<string, unknown>[],
    readJsonl: async (name: string, offset: number, maxBytes: number) => {
      asked.push([name, offset, maxBytes]);
      return { lines: contents[name] ?? [], next_offset: null };
    },
  });
  return { asked, h };
}

describe("the text test before parsing", () => {
  it.each([
    ['{"kind":"registration"}', true],
    ['{"kind":"call"}', true],
    ['{"kind":"call_radio"}', true],
    ['{"kind":"call_setup"}', true],
    ['{"kind":"notice"}', true],
    ['{"kind":"notice_fragment"}', true],
    ['{"kind":"report_a"}', true],
    ['{"kind":"report_c"}', true],
    ['{"kind":"report_d"}', false],
    ['{"kind":"callx"}', false],
    ['{"kind": "call"}', false],
    ['{"kind":"clock"}', false],
    ['{"summary":"call"}', false],
    ['{"kind":"clock","detail":{"kind":"notice"}}', true],
    ['{"kind":"clock","detail":{"kind":"calls"}}', false],
    ['{"kind":"call\\"x"}', false],
    ['{"kind":"call', false],
  ])("%s → %s", (l, ok) => expect(isTrackedLine(l)).toBe(ok));
});

describe("seeding from today's events files", () => {
  afterEach(() => vi.restoreAllMocks());

  it("reads only today's live events files in 8 MiB chunks and seeds the tracked records", async () => {
    const { asked } = serveFiles(
      [
        file("2024-05-02_d1.events.jsonl", "2024-05-02"),
        file("2024-05-02_d1.frames.jsonl", "2024-05-02", { kind: "frames" }),
        file("replay/2024-05-02_d1.events.jsonl", "2024-05-02", { replay: true }),
        file("2024-05-01_d1.events.jsonl", "2024-05-01"),
        file("2024-05-02_u1.events.jsonl", "2024-05-02"),
      ],
      {
        "2024-05-02_d1.events.jsonl": [
          call("100M", "10:00:00"),
          line({ ts: ts("10:00:01"), radio: "r1", ch: "d1", kind: "clock", summary: "x", detail: {} }),
          "not json at all",
          '{"kind":"call", broken',
          // A frame record of a tracked kind is dropped.
          line({ ts: ts("10:00:02"), radio: "r1", ch: "d1", kind: "call", raw_hex: "00", detail: { train_no: "FRAME" } }),
        ],
        "2024-05-02_u1.events.jsonl": [call("200D", "09:00:00")],
      },
    );
    const parse = vi.fn(parseRecordLine);
    const n = await seedTodayReading(3, { now: NOW, parse });
    expect(n).toBe(2);
    expect(asked).toEqual([
      ["2024-05-02_d1.events.jsonl", 0, SEED_CHUNK_BYTES],
      ["2024-05-02_u1.events.jsonl", 0, SEED_CHUNK_BYTES],
    ]);
    expect(SEED_CHUNK_BYTES).toBe(8_388_608);
    // The clock line and the plain text never reach the parser.
    expect(parse.mock.calls.map((c) => c[0])).not.toContain("not json at all");
    expect(parse).toHaveBeenCalledTimes(4);
    const s = appStore.getState();
    expect([...s.trains.keys()].sort()).toEqual(["100M", "200D"]);
  });

  it("seeds nothing when aborted while reading", async () => {
    const ac = new AbortController();
    const reply = deferred<{ lines: string[]; next_offset: number | null }>();
    installTransport({
      listOutputFiles: async () => [file("a", "2024-05-02")],
      readJsonl: () => reply.promise,
    });
    const seeding = seedTodayReading(3, { now: NOW, signal: ac.signal });
    await settle();
    ac.abort();
    reply.resolve({ lines: [call("1", "10:00:00")], next_offset: null });
    expect(await seeding).toBe(0);
    expect(appStore.getState().trains.size).toBe(0);
  });

  it("stops after the file list when aborted meanwhile", async () => {
    const ac = new AbortController();
    const { asked } = serveFiles([file("a", "2024-05-02")], { a: [call("1", "10:00:00")] });
    const seeding = seedTodayReading(3, { now: NOW, signal: ac.signal });
    ac.abort();
    expect(await seeding).toBe(0);
    expect(asked).toEqual([]);
  });

  it("logs a failure and seeds nothing, not even what was read before it", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    installTransport({
      listOutputFiles: async () => [file("a", "2024-05-02"), file("b", "2024-05-02")],
      readJsonl: async (name: string) => {
        if (name === "b") throw new Error("読めない");
        return { lines: [call("1", "10:00:00")], next_offset: null };
      },
    });
    expect(await seedTodayReading(3, { now: NOW })).toBe(0);
    expect(err).toHaveBeenCalledWith("今日の記録からの列車と通告の読み込みに失敗", expect.any(Error));
    expect(appStore.getState().trains.size).toBe(0);
  });

  it("uses the local hour of now against the boundary: at 02:00 today is yesterday's business day", async () => {
    const { asked } = serveFiles([file("y", "2024-05-01"), file("t", "2024-05-02")], {});
    await seedTodayReading(3, { now: new Date(2024, 4, 2, 2, 0) });
    expect(asked.map((a) => a[0])).toEqual(["y"]);
  });
});

describe("seeding at start-up", () => {
  it("starts once the configuration is in and is aborted when the root goes away", async () => {
    const list = deferred<Record<string, unknown>[]>();
    const readJsonl = vi.fn(async () => ({ lines: [], next_offset: null }));
    const h = installTransport({
      loadConfig: async () =>
        ({ radios: [{ id: "r1", monitored: [] }], display: defaultConfig.display, output: { ...defaultConfig.output, day_boundary_hour: 0 } }) as AppConfig,
      listOutputFiles: () => list.promise,
      readJsonl,
    });
    const stop = startMainRoot({ reload: () => {} });
    await settle();
    expect(h.t.listOutputFiles).toHaveBeenCalledTimes(1);
    stop();
    list.resolve([file("x", "2024-05-02")]);
    await settle();
    expect(readJsonl).not.toHaveBeenCalled();
  });
});
