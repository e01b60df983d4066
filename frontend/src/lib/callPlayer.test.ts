import { describe, expect, it } from "vitest";
import { deferred, settle, type Deferred } from "../testing/fakeTransport";
import {
  chunkSize,
  createCallPlayer,
  leadSeconds,
  NO_SAMPLES_TEXT,
  OUTPUT_FAILED_TEXT,
  parseWav,
  type PreviewAnswer,
  type PreviewRequest,
} from "./callPlayer";

// A WAV file of the given samples; `declared` overrides the data chunk's size, `extra` adds chunks before it.
function wav(samples: number[], { declared, extra = [], tail = 0 }: { declared?: number; extra?: Uint8Array[]; tail?: number } = {}): ArrayBuffer {
  const extraLen = extra.reduce((n, c) => n + c.length, 0);
  const buf = new ArrayBuffer(12 + 24 + extraLen + 8 + samples.length * 2 + tail);
  const v = new DataView(buf);
  const put = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  put(0, "RIFF");
  v.setUint32(4, buf.byteLength - 8, true);
  put(8, "WAVE");
  put(12, "fmt ");
  v.setUint32(16, 16, true);
  let at = 36;
  for (const c of extra) {
    new Uint8Array(buf, at, c.length).set(c);
    at += c.length;
  }
  put(at, "data");
  v.setUint32(at + 4, declared ?? samples.length * 2, true);
  samples.forEach((s, i) => v.setInt16(at + 8 + 2 * i, s, true));
  return buf;
}

function chunk(id: string, body: number[]): Uint8Array {
  const size = body.length;
  const out = new Uint8Array(8 + size + (size % 2));
  [...id].forEach((c, i) => (out[i] = c.charCodeAt(0)));
  new DataView(out.buffer).setUint32(4, size, true);
  out.set(body, 8);
  return out;
}

describe("parseWav", () => {
  it.each([
    ["shorter than 12 bytes", new Uint8Array([82, 73, 70, 70]).buffer, 0],
    ["not RIFF", (() => { const b = wav([1, 2]); new Uint8Array(b)[0] = 88; return b; })(), 0],
    ["no data chunk", (() => { const b = new ArrayBuffer(36); const v = new DataView(b); "RIFF".split("").forEach((c, i) => v.setUint8(i, c.charCodeAt(0))); "WAVE".split("").forEach((c, i) => v.setUint8(8 + i, c.charCodeAt(0))); "fmt ".split("").forEach((c, i) => v.setUint8(12 + i, c.charCodeAt(0))); v.setUint32(16, 16, true); return b; })(), 0],
    ["data declared 0 but holding 16000 bytes", wav(new Array(8000).fill(7), { declared: 0 }), 8000],
    ["an odd trailing byte", wav([1, 2, 3], { tail: 1 }), 3],
    ["an odd-sized chunk before the data", wav([5, -6], { extra: [chunk("LIST", [1, 2, 3])] }), 2],
  ])("%s", (_name, buf, count) => {
    expect(parseWav(buf).length).toBe(count);
  });

  it("reads signed little-endian samples after an odd-sized chunk", () => {
    expect(Array.from(parseWav(wav([1, -1, 32767, -32768], { extra: [chunk("junk", [9])] })))).toEqual([1, -1, 32767, -32768]);
  });
});

describe("lead and chunk size", () => {
  it.each([
    // roundTripMs, position, sent, lead, chunk
    [40, 0, 0, 0.28, 800],
    [40, 1, 8000, 0.28, 800],
    [100, 0, 0, 0.4, 800],
    [300, 0, 0, 0.8, 6400],
    [300, 0, 6000, 0.8, 800],
    [300, 2, 0, 0.8, 8000],
  ])("round trip %d ms at %d s with %d sent", (rtt, t, sent, lead, size) => {
    expect(leadSeconds(rtt)).toBeCloseTo(lead, 10);
    expect(chunkSize(t, sent, rtt)).toBe(size);
  });
});

// A player on a clock the test moves, one timer and preview answers the test gives.
function rig({ seconds = 5, resume = async () => true as unknown, push = (_: number[]): boolean => true } = {}) {
  let now = 1000;
  let tick: (() => void) | null = null;
  const requests: PreviewRequest[] = [];
  const answers: Deferred<PreviewAnswer>[] = [];
  const pushed: number[][] = [];
  const trips: [number, number][] = [];
  let clears = 0;
  const file = deferred<ArrayBuffer>();
  const samples = Array.from({ length: seconds * 8000 }, (_, i) => i >> 3);
  const player = createCallPlayer({
    now: () => now,
    readWav: () => file.promise,
    preview: (req) => {
      requests.push(req);
      const d = deferred<PreviewAnswer>();
      answers.push(d);
      return d.promise;
    },
    push: (pcm) => {
      pushed.push(pcm);
      return push(pcm);
    },
    clear: () => void clears++,
    resume,
    setTimer: (fn) => {
      tick = fn;
      return () => {
        if (tick === fn) tick = null;
      };
    },
    roundTrip: (start, end) => void trips.push([start, end]),
  });
  const r = {
    player,
    requests,
    pushed,
    trips,
    file,
    get clears() {
      return clears;
    },
    get ticking() {
      return tick !== null;
    },
    async open() {
      player.load("2026-02-05/v1.wav", "v1");
      file.resolve(wav(samples));
      await settle();
    },
    // Moves the clock and fires the timer.
    async advance(ms: number) {
      now += ms;
      tick?.();
      await settle();
    },
    // Answers the last request after `ms` with its own samples.
    async answer(ms = 10, meters = { inputDb: -30, gainDb: 6, outputDb: -24 }) {
      now += ms;
      const req = requests[answers.length - 1]!;
      answers[answers.length - 1]!.resolve({ pcm: [...req.pcm], ...meters });
      await settle();
    },
    // Runs the clock in pump steps for `ms`, answering every request at once.
    async run(ms: number) {
      for (let t = 0; t < ms; t += 50) {
        while (answers.length > 0 && requests.length > pushed.length) await r.answer(0);
        await r.advance(50);
      }
      while (requests.length > pushed.length) await r.answer(0);
    },
    async fail(e: unknown) {
      answers[answers.length - 1]!.reject(e);
      await settle();
    },
  };
  return r;
}

describe("call player", () => {
  it("loads, plays in 800-sample chunks under a short round trip and reaches the lead", async () => {
    const r = rig();
    await r.open();
    expect(r.player.getState()).toMatchObject({ name: "2026-02-05/v1.wav", duration: 5, playing: false });
    r.player.play();
    await settle();
    expect(r.requests[0]).toMatchObject({ reset: true, channel: "v1", bypass: false, last: false });
    expect(r.requests[0]!.pcm.length).toBe(800);
    expect(r.requests[0]!.session).toMatch(/^call-[0-9a-z]+-[0-9a-z]+$/);
    // Answers keep coming at 40 ms each until 0.28 s of lead is queued.
    for (let i = 0; i < 10; i++) await r.answer(40);
    expect(r.requests.every((q) => q.pcm.length === 800)).toBe(true);
    expect(r.requests.every((q) => q.session === r.requests[0]!.session)).toBe(true);
    expect(r.requests.slice(1).every((q) => !q.reset)).toBe(true);
    expect(r.player.getState().meters).toEqual({ inputDb: -30, gainDb: 6, outputDb: -24 });
    // Each answer is pushed whole and in order: contiguous samples.
    expect(r.pushed.flat().slice(0, 1600)).toEqual(Array.from({ length: 1600 }, (_, i) => i >> 3));
  });

  it("after a slow answer sends what the lead needs, capped at one second", async () => {
    const r = rig();
    await r.open();
    r.player.play();
    await settle();
    await r.answer(300);
    // Position 0.3 s, lead 0.8 s: ceil(1.1 * 8000) - 800 = 8000.
    expect(r.requests[1]!.pcm.length).toBe(8000);
    // The round trip it went by, as it timed it, is told for the timeline.
    expect(r.trips).toEqual([[1000, 1300]]);
  });

  it("plays to the end with `last` on the final chunk, then stops at position 0", async () => {
    const r = rig({ seconds: 1 });
    await r.open();
    r.player.play();
    await settle();
    await r.run(900);
    expect(r.requests.length).toBe(10);
    expect(r.requests[9]!.last).toBe(true);
    expect(r.requests.slice(0, 9).some((q) => q.last)).toBe(false);
    expect(r.player.getState().playing).toBe(true);
    await r.run(200);
    expect(r.player.getState()).toMatchObject({ playing: false, position: 0, meters: null });
    expect(r.ticking).toBe(false);
  });

  it.each([
    ["without bypass", false, 256],
    ["with bypass", true, 0],
  ])("pause at 3 s and play again %s continues the preview state", async (_n, bypass, dropped) => {
    const r = rig();
    await r.open();
    r.player.play();
    await settle();
    await r.run(3000);
    expect(r.player.getState().position).toBeCloseTo(3, 5);
    const clearsBefore = r.clears;
    r.player.pause();
    expect(r.clears).toBe(clearsBefore + 1);
    expect(r.player.getState()).toMatchObject({ playing: false, position: 3, meters: null });
    r.player.setBypass(bypass);
    r.player.play();
    await settle();
    const q = r.requests.at(-1)!;
    expect(q.reset).toBe(false);
    expect(q.bypass).toBe(bypass);
    expect(q.pcm[0]).toBe(3000);
    const pushedBefore = r.pushed.length;
    await r.answer(1);
    expect(r.pushed[pushedBefore]!.length).toBe(800 - dropped);
  });

  it("pause before any chunk went out starts afresh on play", async () => {
    const r = rig();
    await r.open();
    r.player.play();
    r.player.pause();
    await settle();
    expect(r.requests.length).toBe(0);
    r.player.play();
    await settle();
    expect(r.requests.map((q) => q.reset)).toEqual([true]);
  });

  it("seek while playing starts a new preview state at the new place, dropping the late answer", async () => {
    const r = rig();
    await r.open();
    r.player.play();
    await settle();
    r.player.seek(2);
    await settle();
    const q = r.requests.at(-1)!;
    expect(q).toMatchObject({ reset: true });
    expect(q.pcm[0]).toBe(2000);
    expect(r.player.getState().position).toBe(2);
    r.player.seek(99);
    expect(r.player.getState().position).toBe(5);
    r.player.seek(-1);
    expect(r.player.getState().position).toBe(0);
  });

  it("with loop on restarts at sample 0 with a new preview state", async () => {
    const r = rig({ seconds: 1 });
    await r.open();
    r.player.setLoop(true);
    r.player.play();
    await settle();
    await r.run(900);
    const before = r.requests.length;
    expect(r.requests[before - 1]!.last).toBe(true);
    await r.run(200);
    const q = r.requests[before]!;
    expect(q.reset).toBe(true);
    expect(q.pcm[0]).toBe(0);
    expect(r.player.getState()).toMatchObject({ playing: true });
  });

  it.each([
    ["a failed preview", "preview", "pcm は 8000 サンプルまでです"],
    ["a preview failing without a message", "preview-empty", "理由不明"],
    ["a chunk the engine cannot place", "push", OUTPUT_FAILED_TEXT],
    ["an output that cannot be resumed", "resume", OUTPUT_FAILED_TEXT],
  ])("%s stops playback with its text", async (_n, how, text) => {
    const r = rig({
      resume: how === "resume" ? async () => Promise.reject(new Error("no")) : async () => true,
      push: () => how !== "push",
    });
    await r.open();
    r.player.play();
    await settle();
    if (how === "preview") await r.fail(new Error("pcm は 8000 サンプルまでです"));
    if (how === "preview-empty") await r.fail(null);
    if (how === "push") await r.answer(1);
    expect(r.player.getState()).toMatchObject({ playing: false, error: text, meters: null });
    expect(r.ticking).toBe(false);
    // Playing again starts a new preview state.
    if (how !== "resume") {
      r.player.play();
      await settle();
      expect(r.requests.at(-1)!.reset).toBe(true);
    }
  });

  it("file failures and empty files show as errors; a late read of an older load is dropped", async () => {
    const files: Deferred<ArrayBuffer>[] = [];
    const player = createCallPlayer({
      now: () => 0,
      readWav: () => {
        const d = deferred<ArrayBuffer>();
        files.push(d);
        return d.promise;
      },
      preview: async () => ({ pcm: [], inputDb: 0, gainDb: 0, outputDb: 0 }),
      push: () => true,
      clear: () => {},
      resume: async () => true,
      setTimer: () => () => {},
    });
    player.load("a.wav", "v1");
    player.load("b.wav", "v1");
    files[1]!.resolve(wav([], {}));
    await settle();
    expect(player.getState()).toMatchObject({ name: "b.wav", error: NO_SAMPLES_TEXT, duration: 0 });
    files[0]!.resolve(wav([1, 2, 3]));
    await settle();
    expect(player.getState().duration).toBe(0);
    player.play();
    expect(player.getState().playing).toBe(false);
    player.load("c.wav", "v2");
    files[2]!.reject(new Error("このファイルは読めません"));
    await settle();
    expect(player.getState()).toMatchObject({ name: "c.wav", playing: false, error: "このファイルは読めません" });
    player.stop();
    expect(player.getState()).toMatchObject({ name: null, playing: false, error: null, duration: 0 });
  });

  it("play pressed while the file is still loading begins once it arrives", async () => {
    const r = rig();
    r.player.load("x.wav", "v1");
    r.player.play();
    await settle();
    expect(r.requests.length).toBe(0);
    expect(r.player.getState().playing).toBe(true);
    r.file.resolve(wav([1, 2, 3, 4]));
    await settle();
    expect(r.requests.map((q) => q.pcm)).toEqual([[1, 2, 3, 4]]);
    expect(r.requests[0]!.last).toBe(true);
  });
});
