import { describe, expect, it } from "vitest";
import { createLiveStats, type QualityChannel } from "./liveStats";
import { dbText, rateClass, rateText } from "./rates";

function ch(c: string, expected: number, verified: number, frames = verified, sync_full = frames): QualityChannel {
  return { ch: c, expected, verified, frames, sync_full };
}

function input(clipped: number, samples: number) {
  return { clipped, samples, gain: 20, auto: "manual" };
}

describe("decode and sync rates", () => {
  it("has no rate from one sample", () => {
    const s = createLiveStats(() => 0);
    s.quality({ radio_id: "r1", channels: [ch("d1", 100, 90)] }, 0);
    expect(s.decodeRate("d1", 0)).toBeNull();
    expect(s.syncRate("d1", 0)).toBeNull();
    expect(s.radioDecodeRate("r1", 0)).toBeNull();
  });

  it.each([
    // [expected, verified, frames, sync] differences over the window -> decode, sync
    ["more verified than expected", 100, 120, 120, 60, 1, 0.5],
    ["a part verified", 100, 80, 90, 90, 0.8, 1],
    ["frames 3 of 100, none verified: not alive", 100, 0, 3, 3, null, null],
    ["frames 5 of 100, none verified: alive", 100, 0, 5, 4, 0, 0.8],
    ["uplink: nothing expected", 0, 0, 10, 7, null, 0.7],
  ])("%s", (_, exp, ver, frames, sync, decode, syncRate) => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", channels: [ch("d1", 1000, 500, 500, 500)] }, 1000);
    s.quality({ radio_id: "r1", channels: [ch("d1", 1000 + exp, 500 + ver, 500 + frames, 500 + sync)] }, 5000);
    expect(s.decodeRate("d1", 5000)).toBe(decode);
    expect(s.syncRate("d1", 5000)).toBe(syncRate);
    expect(s.radioDecodeRate("r1", 5000)).toBe(decode);
  });

  it("adds up the alive channels of a receiver and leaves out the dead ones", () => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", channels: [ch("d1", 0, 0), ch("d2", 0, 0), ch("d3", 0, 0)] }, 0);
    s.quality({ radio_id: "r1", channels: [ch("d1", 100, 100), ch("d2", 100, 50), ch("d3", 100, 0, 1, 1)] }, 1000);
    expect(s.radioDecodeRate("r1", 1000)).toBeCloseTo(0.75);
    expect(s.decodeRate("d2", 1000)).toBeCloseTo(0.5);
  });

  it("starts anew when a counter falls, so a restarted receiver has no rate until its second sample", () => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", channels: [ch("d1", 0, 0)] }, 0);
    s.quality({ radio_id: "r1", channels: [ch("d1", 500, 400)] }, 1000);
    s.quality({ radio_id: "r1", channels: [ch("d1", 10, 10)] }, 2000);
    expect(s.decodeRate("d1", 2000)).toBeNull();
    s.quality({ radio_id: "r1", channels: [ch("d1", 110, 60)] }, 3000);
    expect(s.decodeRate("d1", 3000)).toBeCloseTo(0.5);
  });

  it("forgets samples older than 10 s and channels the event no longer names", () => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", channels: [ch("d1", 0, 0), ch("d2", 0, 0)] }, 0);
    s.quality({ radio_id: "r1", channels: [ch("d1", 100, 0, 0), ch("d2", 100, 100)] }, 5000);
    s.quality({ radio_id: "r1", channels: [ch("d1", 200, 100, 100)] }, 11_000);
    // d1's window is 5 s .. 11 s: 100 of 100
    expect(s.decodeRate("d1", 11_000)).toBe(1);
    expect(s.decodeRate("d2", 11_000)).toBeNull();
    // with time passing and no event, the window empties
    expect(s.decodeRate("d1", 16_000)).toBeNull();
  });
});

describe("saturation and input", () => {
  it("compares records at least 500 ms apart", () => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", input: input(0, 0) }, 0);
    s.quality({ radio_id: "r1", input: input(500, 1_000_000) }, 400);
    expect(s.saturation("r1", 400)).toBeNull();
    const t = createLiveStats();
    t.quality({ radio_id: "r1", input: input(0, 0) }, 0);
    t.quality({ radio_id: "r1", input: input(500, 1_000_000) }, 600);
    expect(t.saturation("r1", 600)).toBeCloseTo(0.0005);
    expect(t.input("r1", 600)).toEqual(input(500, 1_000_000));
  });

  it("has nothing once the newest record is older than 3 s, or without input", () => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", input: input(0, 0) }, 0);
    s.quality({ radio_id: "r1", input: input(10, 1000) }, 1000);
    expect(s.saturation("r1", 4000)).toBeCloseTo(0.01);
    expect(s.saturation("r1", 4001)).toBeNull();
    expect(s.input("r1", 4001)).toBeNull();
    s.quality({ radio_id: "r1", input: null }, 4100);
    expect(s.input("r1", 4100)).toBeNull();
  });

  it("starts anew when the counters fall", () => {
    const s = createLiveStats();
    s.quality({ radio_id: "r1", input: input(0, 0) }, 0);
    s.quality({ radio_id: "r1", input: input(100, 1000) }, 1000);
    s.quality({ radio_id: "r1", input: input(5, 500) }, 2000);
    expect(s.saturation("r1", 2000)).toBeNull();
  });
});

describe("signal", () => {
  // 1000 bins over 158 MHz ± 500 kHz: 1 kHz per bin, bin i at 157.5 MHz + i kHz. Floor -100 dB, a carrier of
  // -70 dB over 157.9995 .. 158.0045 MHz (bins 499..504) and one at the low edge.
  function row(level = -70) {
    const bins = new Array(1000).fill(-100);
    for (let i = 497; i <= 503; i++) bins[i] = level;
    return { radio_id: "r1", center_hz: 158_000_000, span_hz: 1_000_000, bins };
  }

  it("measures the band's mean over the row's median, smoothing later measurements", () => {
    const s = createLiveStats();
    s.setTargets("r1", [{ id: "d1", freqHz: 158_000_000 }]);
    s.spectrum(row(), 0);
    // bins 497..503 of 497..503: -70 over -100
    expect(s.signal("d1", 0)).toBeCloseTo(30);
    s.spectrum(row(-60), 1000);
    expect(s.signal("d1", 1000)).toBeCloseTo(30 + (40 - 30) * 0.25);
    expect(s.signal("d1", 3999)).not.toBeNull();
    expect(s.signal("d1", 4000)).toBeNull();
  });

  it("measures only the first of two rows 100 ms apart", () => {
    const s = createLiveStats();
    s.setTargets("r1", [{ id: "d1", freqHz: 158_000_000 }]);
    s.spectrum(row(), 0);
    s.spectrum(row(-40), 100);
    expect(s.signal("d1", 100)).toBeCloseTo(30);
  });

  it("has no signal for a band past the edge, an empty row or a receiver without targets", () => {
    const s = createLiveStats();
    s.setTargets("r1", [{ id: "edge", freqHz: 157_501_000 }, { id: "d1", freqHz: 158_000_000 }]);
    s.spectrum(row(), 0);
    expect(s.signal("edge", 0)).toBeNull();
    expect(s.signal("d1", 0)).not.toBeNull();
    s.spectrum({ ...row(), radio_id: "r2" }, 0);
    s.setTargets("r3", [{ id: "x", freqHz: 158_000_000 }]);
    s.spectrum({ radio_id: "r3", center_hz: 158_000_000, span_hz: 1_000_000, bins: [] }, 0);
    expect(s.signal("x", 0)).toBeNull();
  });
});

describe("figure texts", () => {
  it.each([
    [null, "—", "text-neutral-500"],
    [0.49, "49%", "text-red-400"],
    [0.5, "50%", "text-amber-400"],
    [0.899, "90%", "text-amber-400"],
    [0.9, "90%", "text-green-400"],
    [1, "100%", "text-green-400"],
  ])("rate %s reads %s in %s", (r, text, cls) => {
    expect(rateText(r)).toBe(text);
    expect(rateClass(r)).toBe(cls);
  });

  it.each([
    [null, "—"],
    [0, "+0 dB"],
    [12.6, "+13 dB"],
    [-3.2, "−3 dB"],
  ])("level %s reads %s", (v, text) => expect(dbText(v)).toBe(text));
});
