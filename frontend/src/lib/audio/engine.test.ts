import { describe, expect, it, vi } from "vitest";
import { fakeFactory, type FakeAudioContext, type FakeGain, type FakeNode } from "../../testing/fakeAudio";
import { AudioEngine, CALL_TRACK, type NativeSink } from "./engine";

const block = (n = 160, v = 1000) => new Array<number>(n).fill(v);

function engineOn(opts: { state?: string; channels?: number } = {}) {
  const f = fakeFactory(opts);
  const engine = new AudioEngine({ ctxFactory: f.factory });
  return { engine, f, ctx: () => f.last() };
}

function trackGain(engine: AudioEngine, id: string) {
  return engine.tracks.get(id)!.gain as FakeGain;
}

function starts(ctx: FakeAudioContext, engine: AudioEngine, id: string) {
  return ctx.sourcesInto(engine.tracks.get(id)!.gain).map((s) => s.startedAt);
}

function fakeSink(extra: Partial<NativeSink> = {}) {
  const sink = { push: vi.fn(), gains: vi.fn(), clear: vi.fn(), clearTrack: vi.fn() };
  return Object.assign(sink, extra) as typeof sink & { webPlayback?: boolean };
}

describe("the page's graph", () => {
  it("builds source -> track gain -> master -> compressor -> output with the compressor's settings", () => {
    const { engine, ctx } = engineOn();
    engine.setVolume(0.5);
    engine.push("v1", block(8, 16384));
    const c = ctx();
    const master = engine.master as FakeGain;
    const [comp] = c.compressors;
    expect([comp.threshold.value, comp.knee.value, comp.ratio.value]).toEqual([-3, 0, 20]);
    expect(master.gain.value).toBe(0.5);
    expect(master.outputs).toEqual([comp]);
    expect(comp.outputs).toEqual([c.destination]);
    expect(trackGain(engine, "v1").outputs).toEqual([master]);
    expect((engine.tracks.get("v1")!.panner as unknown as FakeNode).outputs).toEqual([master]);
    const [src] = c.sources;
    expect(Array.from(src.buffer!.data)).toEqual(new Array(8).fill(0.5));
    expect(src.buffer!.sampleRate).toBe(8000);
  });

  it.each([
    // placement, device channels, pan value, track gain's output
    ["left", 2, -1, "panner"],
    ["right", 2, 1, "panner"],
    ["both", 2, 0, "master"],
    ["left", 1, 0, "master"],
    ["right", 1, 0, "master"],
  ] as const)("routes %s on a device of %i channels: pan %d through the %s", (pan, channels, value, via) => {
    const { engine } = engineOn({ channels });
    engine.setTrackPan("v1", pan);
    engine.push("v1", block());
    const t = engine.tracks.get("v1")!;
    expect(t.panner.pan.value).toBe(value);
    expect((t.gain as FakeGain).outputs).toEqual([via === "panner" ? t.panner : engine.master]);
    expect((t.gain as FakeGain).disconnects).toBe(0);
  });

  it("re-routes a playing track on a change of placement and sets its gain at once", () => {
    const { engine } = engineOn();
    engine.push("v1", block());
    const g = trackGain(engine, "v1");
    engine.setTrackPan("v1", "right");
    expect(g.disconnects).toBe(1);
    expect(g.outputs).toEqual([engine.tracks.get("v1")!.panner]);
    engine.setTrackVolume("v1", 0.3);
    expect(g.gain.value).toBe(0.3);
    expect(g.disconnects).toBe(1);
    engine.setTrackMuted("v1", true);
    expect(g.gain.value).toBe(0);
    engine.setMuted(true);
    expect((engine.master as FakeGain).gain.value).toBe(0);
  });
});

describe("scheduling", () => {
  it("starts a block 50 ms after arrival when the track ran dry, and plays blocks that came together back to back", () => {
    const { engine, ctx } = engineOn();
    engine.push("v1", block(160)); // 20 ms
    const c = ctx();
    c.currentTime = 2;
    engine.push("v1", block(160));
    engine.push("v1", block(160));
    engine.push("v1", block(160));
    const s = starts(c, engine, "v1");
    expect(s[0]).toBeCloseTo(0.05, 9);
    expect(s[1]).toBeCloseTo(2.05, 9);
    expect(s[2]).toBeCloseTo(2.07, 9);
    expect(s[3]).toBeCloseTo(2.09, 9);
  });

  it("keeps each track's own clock", () => {
    const { engine, ctx } = engineOn();
    engine.push("v1", block(800));
    engine.push("v2", block(800));
    const c = ctx();
    expect(starts(c, engine, "v1")).toEqual([0.05]);
    expect(starts(c, engine, "v2")).toEqual([0.05]);
  });

  it("ignores an empty block", () => {
    const { engine, f } = engineOn();
    engine.push("v1", []);
    expect(f.made).toHaveLength(0);
  });

  it("drops blocks while the context is suspended and asks it to resume, once while a request is pending", async () => {
    const { engine, ctx } = engineOn({ state: "suspended" });
    engine.push("v1", block());
    engine.push("v1", block());
    const c = ctx();
    expect(c.sources).toHaveLength(0);
    expect(c.resumes).toBe(1);
    // A browser that waits for a gesture never settles it: a thousand blocks still make one request.
    let settle = () => {};
    c.resume = () => {
      c.resumes++;
      return new Promise<void>((r) => (settle = r));
    };
    await Promise.resolve();
    await Promise.resolve();
    for (let i = 0; i < 1000; i++) engine.push("v1", block());
    expect(c.resumes).toBe(2);
    settle();
    await Promise.resolve();
    await Promise.resolve();
    engine.push("v1", block());
    expect(c.resumes).toBe(3);
    expect(engine.pushPlayback(block())).toBe(false);
    c.state = "running";
    engine.push("v1", block());
    expect(c.sources).toHaveLength(1);
  });

  it("keeps a live track within 2 s of the audio clock at a hundred blocks per second of fast playback", () => {
    const { engine, ctx } = engineOn();
    engine.push("v1", block(160));
    const c = ctx();
    // 100 blocks of 20 ms per second of the clock: twice real time, for 30 s.
    for (let i = 1; i <= 3000; i++) {
      c.currentTime = i / 100;
      engine.push("v1", block(160));
      expect(engine.tracks.get("v1")!.playAt - c.currentTime).toBeLessThanOrEqual(2 + 1e-9);
    }
    const s = starts(c, engine, "v1") as number[];
    // About half the blocks play: the rest were dropped, not queued.
    expect(s.length).toBeGreaterThan(1500);
    expect(s.length).toBeLessThan(1600);
    for (let i = 1; i < s.length; i++) expect(s[i]).toBeGreaterThanOrEqual(s[i - 1]);
  });

  it("lets the call track queue as far as the call player paces it", () => {
    const { engine, ctx } = engineOn();
    for (let i = 0; i < 50; i++) expect(engine.pushPlayback(block(800))).toBe(true);
    expect(engine.tracks.get(CALL_TRACK)!.playAt - ctx().currentTime).toBeCloseTo(5.05, 9);
    expect(engine.playback.size).toBe(50);
  });

  it("takes a long block on a dry track whatever its length", () => {
    const { engine, ctx } = engineOn();
    engine.push("v1", block(8000 * 3));
    expect(ctx().sources).toHaveLength(1);
  });
});

describe("call playback and stopping", () => {
  it("stop while a call plays keeps the call and removes the live tracks", () => {
    const { engine, ctx } = engineOn();
    engine.push("v1", block());
    engine.push("v2", block());
    expect(engine.pushPlayback(block())).toBe(true);
    const c = ctx();
    const live = trackGain(engine, "v1");
    engine.stop();
    expect(c.closed).toBe(false);
    expect([...engine.tracks.keys()]).toEqual([CALL_TRACK]);
    expect(live.outputs).toEqual([]);
    expect(engine.playback.size).toBe(1);
    // A later live block gets a new track on the same context.
    engine.push("v1", block());
    expect(engine.ctx).toBe(c);
  });

  it("stop without a call closes the context; the next block makes a new one", () => {
    const { engine, f } = engineOn();
    engine.push("v1", block());
    engine.stop();
    expect(f.made[0].closed).toBe(true);
    expect(engine.ctx).toBeNull();
    engine.push("v1", block());
    expect(f.made).toHaveLength(2);
  });

  it("clearPlayback stops every call source quietly and starts the call track afresh", () => {
    const { engine, ctx } = engineOn();
    engine.pushPlayback(block(800));
    engine.pushPlayback(block(800));
    const c = ctx();
    c.sources[0].stop = () => {
      throw new Error("never started");
    };
    engine.clearPlayback();
    expect(c.sources[1].stopped).toBe(true);
    expect(c.sources.every((s) => s.onended === null)).toBe(true);
    expect(engine.playback.size).toBe(0);
    expect(engine.tracks.get(CALL_TRACK)!.playAt).toBe(0);
  });

  it("forgets a call source once it ended", () => {
    const { engine, ctx } = engineOn();
    engine.pushPlayback(block());
    ctx().sources[0].onended!();
    expect(engine.playback.size).toBe(0);
  });
});

describe("the native sink", () => {
  it("muting a channel sends its gain 0 with the master unchanged", () => {
    const { engine } = engineOn();
    engine.setVolume(0.7);
    engine.setTrackVolume("v1", 0.4);
    const sink = fakeSink();
    engine.setNative(sink);
    expect(sink.gains).toHaveBeenLastCalledWith(0.7, { v1: { gain: 0.4, pan: "both" } });
    engine.setTrackMuted("v1", true);
    expect(sink.gains).toHaveBeenLastCalledWith(0.7, { v1: { gain: 0, pan: "both" } });
    engine.setMuted(true);
    expect(sink.gains).toHaveBeenLastCalledWith(0, { v1: { gain: 0, pan: "both" } });
  });

  it("hands live and call blocks to the mixer and plays nothing on the page", () => {
    const { engine, f } = engineOn();
    engine.push("v1", block());
    const sink = fakeSink();
    engine.setNative(sink);
    expect(f.made[0].closed).toBe(true);
    engine.push("v1", block(4));
    expect(engine.pushPlayback(block(2))).toBe(true);
    engine.clearPlayback();
    engine.resume();
    expect(sink.push.mock.calls).toEqual([
      ["v1", block(4)],
      [CALL_TRACK, block(2)],
    ]);
    expect(sink.clearTrack).toHaveBeenCalledWith(CALL_TRACK);
    expect(f.made).toHaveLength(1);
    engine.stop();
    expect(sink.clear).toHaveBeenCalledTimes(1);
  });

  it("a sink that plays calls itself leaves call audio to the page", () => {
    const { engine, f } = engineOn();
    const sink = fakeSink({ webPlayback: true });
    engine.setNative(sink);
    expect(engine.pushPlayback(block())).toBe(true);
    expect(sink.push).not.toHaveBeenCalled();
    expect(f.made).toHaveLength(1);
  });

  it("swallows every failure of the sink, thrown or rejected", async () => {
    const { engine } = engineOn();
    const sink = fakeSink({
      push: () => {
        throw new Error("gone");
      },
      gains: () => Promise.reject(new Error("gone")),
      clear: () => Promise.reject(new Error("gone")),
    });
    engine.setNative(sink);
    expect(() => engine.push("v1", block())).not.toThrow();
    expect(() => engine.setMuted(true)).not.toThrow();
    expect(() => engine.stop()).not.toThrow();
    expect(() => engine.setNative(null)).not.toThrow();
    await Promise.resolve();
  });

  it("setting the same sink again does nothing; a new sink clears the previous one", () => {
    const { engine } = engineOn();
    const a = fakeSink();
    const b = fakeSink();
    engine.setNative(a);
    engine.setNative(a);
    expect(a.gains).toHaveBeenCalledTimes(1);
    engine.setNative(b);
    expect(a.clear).toHaveBeenCalledTimes(1);
    expect(b.gains).toHaveBeenCalledTimes(1);
  });
});

describe("resuming", () => {
  it("a gesture asks again while a request made before it is still pending", async () => {
    const { engine, ctx } = engineOn({ state: "suspended" });
    engine.push("v1", block());
    const c = ctx();
    // From now on the browser waits for a gesture: a request made without one never settles.
    c.resume = () => {
      c.resumes++;
      return new Promise<void>(() => {});
    };
    await Promise.resolve();
    await Promise.resolve();
    engine.push("v1", block());
    engine.push("v1", block());
    expect(c.resumes).toBe(2);
    engine.resume();
    expect(c.resumes).toBe(3);
    engine.push("v1", block());
    expect(c.resumes).toBe(3);
  });

  it("resume asks a suspended context to resume, and does nothing with a native sink", async () => {
    const { engine, f, ctx } = engineOn({ state: "suspended" });
    engine.resume();
    expect(ctx().resumes).toBe(1);
    await engine.resumePlayback();
    expect(ctx().resumes).toBe(2);
    engine.setNative(fakeSink());
    engine.resume();
    expect(f.made).toHaveLength(1);
  });

  it("without Web Audio plays nothing, never throws on live audio, and tells the call player", async () => {
    const engine = new AudioEngine({
      ctxFactory: () => {
        throw new ReferenceError("AudioContext is not defined");
      },
    });
    expect(() => engine.resume()).not.toThrow();
    expect(() => engine.push("v1", block())).not.toThrow();
    expect(engine.pushPlayback(block())).toBe(false);
    await expect(engine.resumePlayback()).rejects.toThrow("AudioContext");
  });

  it("resumePlayback passes a failure on", async () => {
    const { engine, ctx } = engineOn({ state: "suspended" });
    engine.resume();
    ctx().resume = () => Promise.reject(new Error("no gesture"));
    await expect(engine.resumePlayback()).rejects.toThrow("no gesture");
    expect(() => engine.resume()).not.toThrow();
  });
});
