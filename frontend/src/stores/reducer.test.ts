import { describe, expect, it } from "vitest";
import type { EngineEvent } from "../lib/transport";
import { appStore, removeItems } from "./appStore";
import { EVENT_CAP, FRAME_CAP, reduceEvent, reduceEventBatch, writerErrorText, type LiveState } from "./reducer";

function empty(): LiveState {
  return {
    frames: [],
    events: [],
    statuses: {},
    tcpSink: null,
    processStats: null,
    counts: {},
    iqRecording: {},
    iqManual: {},
    toasts: [],
    paused: false,
  };
}

const frame = (ch: string, n: number): EngineEvent => ({
  type: "frame",
  channel_id: ch,
  rec: { ts: `t${n}`, radio: "r1", ch, dir: "down", kind: "data" },
});
const data = (ch: string, n: number): EngineEvent => ({
  type: "data",
  channel_id: ch,
  rec: { ts: `t${n}`, radio: "r1", ch, dir: "down", kind: "clock", summary: `s${n}` },
});
const status = (id: string, state: string, dropped: number): EngineEvent => ({
  type: "radio_status",
  radio_id: id,
  state: { state },
  queue_fill: 0.5,
  dropped,
  overflow: 0,
});

// A small seeded generator, so a failing sequence can be replayed.
function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function randomEvent(r: () => number, n: number): EngineEvent {
  const ch = ["d1", "u1", "v1"][Math.floor(r() * 3)];
  const k = Math.floor(r() * 9);
  switch (k) {
    case 0:
    case 1:
      return frame(ch, n);
    case 2:
    case 3:
      return data(ch, n);
    case 4:
      return status(["r1", "r2"][Math.floor(r() * 2)], ["running", "idle", "reconnecting"][Math.floor(r() * 3)], Math.floor(r() * 4));
    case 5:
      return { type: "iq_recording", radio_id: "r1", recording: r() < 0.5, trigger: r() < 0.5 ? "manual" : "voice", path: r() < 0.5 ? `/x/iq/${n}.cu8` : null, bytes: Math.floor(r() * 3) * 100, dropped_chunks: 0 };
    case 6:
      return { type: "writer_error", path: `/out/${n % 3}.jsonl`, message: "ENOSPC" };
    case 7:
      return { type: "process_stats", cpu_percent: n, cores: 4 };
    default:
      return { type: "tcp_sink_status", target: "h:1", connected: r() < 0.5, last_error: null, dropped: n };
  }
}

function oneByOne(s: LiveState, batch: EngineEvent[], now: number) {
  let state = s;
  const toasts: string[] = [];
  for (const e of batch) {
    const r = reduceEvent(state, e, now);
    state = { ...state, ...r.state };
    toasts.push(...r.toasts);
  }
  return { state, toasts };
}

describe("reduceEventBatch", () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])("equals the events one by one (seed %i)", (seed) => {
    const r = rng(seed);
    for (let round = 0; round < 20; round++) {
      const start = { ...empty(), paused: r() < 0.3 };
      const batch = Array.from({ length: Math.floor(r() * 40) }, (_, i) => randomEvent(r, i));
      const batched = reduceEventBatch(start, batch, 1000);
      const single = oneByOne(start, batch, 1000);
      expect({ ...start, ...batched.state }).toEqual(single.state);
      expect(batched.toasts).toEqual(single.toasts);
    }
  });

  it("puts three frames newest first and counts them per channel", () => {
    const r = reduceEventBatch(empty(), [frame("d1", 1), frame("d1", 2), frame("u1", 3)], 42);
    expect(r.state.frames!.map((f) => f.ts)).toEqual(["t3", "t2", "t1"]);
    expect(r.state.counts).toEqual({ d1: { frames: 2, events: 0, lastAt: 42 }, u1: { frames: 1, events: 0, lastAt: 42 } });
  });

  it("counts into new entries, leaving the given state and the other channels' entries as they were", () => {
    const d1 = { frames: 4, events: 1, lastAt: 7 };
    const u1 = { frames: 2, events: 0, lastAt: 3 };
    const s = { ...empty(), counts: { d1, u1 } };
    const r = reduceEventBatch(s, [frame("d1", 1), data("d1", 2), frame("c1", 3), frame("d1", 4)], 9);
    expect(r.state.counts).toEqual({ d1: { frames: 6, events: 2, lastAt: 9 }, u1, c1: { frames: 1, events: 0, lastAt: 9 } });
    expect(r.state.counts!.u1).toBe(u1);
    expect(s.counts).toEqual({ d1: { frames: 4, events: 1, lastAt: 7 }, u1: { frames: 2, events: 0, lastAt: 3 } });
    expect(reduceEventBatch(s, [status("r1", "running", 0)], 9).state.counts).toBeUndefined();
  });

  it("cuts the lists at 5,000, dropping the oldest", () => {
    const s = { ...empty(), frames: Array.from({ length: FRAME_CAP }, (_, i) => ({ ts: `old${i}`, radio: "r", ch: "d1", dir: "down", kind: "data" })) };
    const r = reduceEventBatch(s, [frame("d1", 1), frame("d1", 2)], 0);
    expect(r.state.frames).toHaveLength(FRAME_CAP);
    expect(r.state.frames![0].ts).toBe("t2");
    expect(r.state.frames![FRAME_CAP - 1].ts).toBe(`old${FRAME_CAP - 3}`);
    const many = Array.from({ length: EVENT_CAP + 10 }, (_, i) => data("d1", i));
    const big = reduceEventBatch(empty(), many, 0);
    expect(big.state.events).toHaveLength(EVENT_CAP);
    expect(big.state.events![0].ts).toBe(`t${EVENT_CAP + 9}`);
  });

  it("while paused keeps counting but freezes the lists", () => {
    const s = { ...empty(), paused: true };
    const r = reduceEventBatch(s, [frame("d1", 1), data("d1", 2)], 5);
    expect(r.state.frames).toBeUndefined();
    expect(r.state.events).toBeUndefined();
    expect(r.state.counts).toEqual({ d1: { frames: 1, events: 1, lastAt: 5 } });
  });

  it("leaves the state alone for the fast kinds and unknown types", () => {
    const s = empty();
    const r = reduceEventBatch(s, [
      { type: "rx_quality", radio_id: "r1" },
      { type: "constellation", channel_id: "d1" },
      { type: "no_such_kind" } as unknown as EngineEvent,
    ]);
    expect(r.state).toEqual({});
  });
});

describe("reduceEvent", () => {
  it("notes when the dropped count rises, and only then", () => {
    const first = reduceEvent(empty(), status("r1", "running", 0), 100);
    expect(first.state.statuses!.r1).toEqual({ state: { state: "running" }, queue_fill: 0.5, dropped: 0, overflow: 0, playback: null });
    const s1 = { ...empty(), ...first.state };
    const rose = reduceEvent(s1, status("r1", "running", 3), 200);
    expect(rose.state.statuses!.r1.droppedAt).toBe(200);
    const same = reduceEvent({ ...s1, ...rose.state }, status("r1", "running", 3), 300);
    expect(same.state.statuses!.r1.droppedAt).toBe(200);
  });

  const writerCases: [string, string][] = [
    ["/out/iq/r1_20240501.cu8", "IQ の録音に失敗: r1_20240501.cu8 (ENOSPC)"],
    ["C:\\out\\iq\\a.bin", "IQ の録音に失敗: a.bin (ENOSPC)"],
    ["/out/x/iq\\b.tmp", "IQ の録音に失敗: b.tmp (ENOSPC)"],
    ["/out/2024-05-01_stats.jsonl", "統計の書き込みに失敗: 2024-05-01_stats.jsonl (ENOSPC)。この 1 分の統計は記録されません"],
    ["/out/2024-05-01_events.jsonl", "記録ファイルの書き込みに失敗: 2024-05-01_events.jsonl (ENOSPC)。30 秒後に再試行します"],
    ["/out/iqs/a.wav", "記録ファイルの書き込みに失敗: a.wav (ENOSPC)。30 秒後に再試行します"],
  ];
  it.each(writerCases)("writer_error for %s", (path, text) => {
    expect(writerErrorText(path, "ENOSPC")).toBe(text);
    expect(reduceEvent(empty(), { type: "writer_error", path, message: "ENOSPC" }).toasts).toEqual([text]);
  });

  it("keeps the byte count and path of a recording that ends with bytes 0", () => {
    let s = empty();
    const apply = (e: EngineEvent, now: number) => {
      s = { ...s, ...reduceEvent(s, e, now).state };
    };
    apply({ type: "iq_recording", radio_id: "r1", recording: true, trigger: "manual", path: "/iq/a.cu8", bytes: 100, dropped_chunks: 0 }, 10);
    apply({ type: "iq_recording", radio_id: "r1", recording: true, trigger: "manual", path: "/iq/a.cu8", bytes: 900, dropped_chunks: 1 }, 20);
    expect(s.iqRecording.r1).toMatchObject({ recording: true, bytes: 900, startedAt: 10 });
    expect(s.iqManual.r1).toBe(true);
    apply({ type: "iq_recording", radio_id: "r1", recording: false, trigger: "manual", path: null, bytes: 0, dropped_chunks: 1 }, 30);
    expect(s.iqRecording.r1).toEqual({ recording: false, trigger: "manual", path: "/iq/a.cu8", bytes: 900, dropped_chunks: 1, startedAt: 10 });
    expect(s.iqManual.r1).toBe(false);
    apply({ type: "iq_recording", radio_id: "r1", recording: true, trigger: "voice", path: "/iq/b.cu8", bytes: 0, dropped_chunks: 0 }, 40);
    expect(s.iqRecording.r1).toMatchObject({ startedAt: 40, bytes: 0 });
    expect(s.iqManual.r1).toBe(false);
  });

  it("a recording that ends without ever being seen starts from nothing", () => {
    const r = reduceEvent(empty(), { type: "iq_recording", radio_id: "r2", recording: false, trigger: "voice", bytes: 0, dropped_chunks: 0 });
    expect(r.state.iqRecording!.r2).toEqual({ recording: false, trigger: "voice", path: null, bytes: 0, dropped_chunks: 0, startedAt: 0 });
  });
});

describe("store actions", () => {
  it("adds a writer's repeated failure once while its toast stands", () => {
    const s = appStore.getState();
    const e: EngineEvent = { type: "writer_error", path: "/out/a_events.jsonl", message: "No space left on device" };
    s.onEvents([e]);
    s.onEvents([e, e]);
    expect(appStore.getState().toasts).toHaveLength(1);
    s.toast("別の失敗");
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual([
      "記録ファイルの書き込みに失敗: a_events.jsonl (No space left on device)。30 秒後に再試行します",
      "別の失敗",
    ]);
    const [first] = appStore.getState().toasts;
    s.dismissToast(first.id);
    s.onEvents([e]);
    const toasts = appStore.getState().toasts;
    expect(toasts).toHaveLength(2);
    expect(toasts[1].id).toBeGreaterThan(toasts[0].id);
  });

  it("an empty batch changes nothing", () => {
    const before = appStore.getState();
    appStore.getState().onEvents([]);
    expect(appStore.getState()).toBe(before);
  });

  it("initStatuses keeps entries an event brought first; replaceStatuses keeps exactly the listed", () => {
    const s = appStore.getState();
    s.onEvents([status("r1", "running", 2)]);
    s.initStatuses([
      { radio_id: "r1", state: { state: "idle" } },
      { radio_id: "r2", state: { state: "idle" } },
    ]);
    expect(appStore.getState().statuses.r1).toMatchObject({ state: { state: "running" }, dropped: 2 });
    expect(appStore.getState().statuses.r2).toEqual({ state: { state: "idle" }, queue_fill: 0, dropped: 0, overflow: 0, playback: null });
    s.replaceStatuses([
      { radio_id: "r1", state: { state: "error", message: "m" } },
      { radio_id: "r3", state: { state: "idle" } },
    ]);
    const st = appStore.getState().statuses;
    expect(Object.keys(st).sort()).toEqual(["r1", "r3"]);
    expect(st.r1).toMatchObject({ state: { state: "error", message: "m" }, dropped: 2 });
  });

  it("removeItems keeps the list when nothing goes", () => {
    const a = { x: 1 };
    const list = [a];
    expect(removeItems(list, [])).toBe(list);
    expect(removeItems(list, [{ x: 1 }])).toBe(list);
    expect(removeItems(list, [a])).toEqual([]);
  });

  it("removeEvents clears the selection when it goes", () => {
    const s = appStore.getState();
    s.onEvents([data("d1", 1)]);
    const rec = appStore.getState().events[0];
    s.select(rec);
    s.removeEvents([rec]);
    expect(appStore.getState().selectedEvent).toBeNull();
    expect(appStore.getState().events).toEqual([]);
  });

  it("in a browser openSettings switches the screen", () => {
    appStore.getState().openSettings();
    expect(appStore.getState().screen).toBe("settings");
  });
});
