import { describe, expect, it } from "vitest";
import {
  clampView,
  currentView,
  frequencyTicks,
  followRange,
  groupLabel,
  groupMarkers,
  panView,
  pinchView,
  rangeText,
  centreMhzText,
  waterfallColor,
  widthText,
  zoomView,
  type Marker,
} from "./waterfall";

const band = { lo: 157_000_000, hi: 159_048_000 };

function marker(freqHz: number, active = true, label = `g${freqHz}`): Marker {
  return { id: `c${freqHz}`, freqHz, label, name: label, dir: "down", active, voice: false };
}

describe("colour map", () => {
  it.each([
    [-10, [0, 0, 40]],
    [0, [0, 0, 40]],
    [100, [255, 255, 255]],
    [200, [255, 255, 255]],
    [40, [0, 60, 240]],
    [70, [230, 180, 0]],
    [20, [0, 30, 140]],
  ])("level %s of 0..100 is %j", (v, rgb) => {
    expect(waterfallColor(v, 0, 100)).toEqual(rgb);
  });

  it("has no step at the joins 0.4 and 0.7", () => {
    for (const join of [40, 70]) {
      const below = waterfallColor(join - 1e-7, 0, 100);
      const at = waterfallColor(join, 0, 100);
      below.forEach((c, i) => expect(Math.abs(c - at[i])).toBeLessThanOrEqual(1));
    }
  });

  it("survives an empty range and a level that is not a number", () => {
    expect(waterfallColor(5, 5, 5)).toEqual([0, 0, 40]);
    expect(waterfallColor(NaN, 0, 10)).toEqual([0, 0, 40]);
  });
});

describe("colour range", () => {
  it("moves a tenth of the way to the 5 % quantile and the maximum", () => {
    // 21 levels 0..20: the 5 % quantile sits at position 1 -> 1; the maximum is 20.
    const row = Array.from({ length: 21 }, (_, i) => 20 - i);
    const [lo, hi] = followRange([-100, 0], row);
    expect(lo).toBeCloseTo(-100 + (1 + 100) * 0.1);
    expect(hi).toBeCloseTo(2);
  });

  it("interpolates the quantile and ignores levels that are not finite", () => {
    const [lo] = followRange([0, 0], [10, 0, NaN, -Infinity, Infinity], 1);
    // finite 0, 10: position 0.05 -> 0.5
    expect(lo).toBeCloseTo(0.5);
  });

  it("stays when the row has no finite level", () => {
    expect(followRange([-90, -20], [NaN, Infinity])).toEqual([-90, -20]);
  });
});

describe("view", () => {
  it("widens a view narrower than 25 kHz around its centre", () => {
    expect(clampView({ lo: 158_000_000, hi: 158_010_000 }, band)).toEqual({ lo: 157_992_500, hi: 158_017_500 });
  });

  it("always shows the whole of a 20 kHz band", () => {
    const small = { lo: 1_000_000, hi: 1_020_000 };
    expect(clampView({ lo: 1_005_000, hi: 1_006_000 }, small)).toEqual(small);
    expect(zoomView(small, small, 0.1, 1_010_000)).toEqual(small);
  });

  it("moves a view back inside the band and caps it at the band", () => {
    expect(clampView({ lo: 156_990_000, hi: 157_090_000 }, band)).toEqual({ lo: 157_000_000, hi: 157_100_000 });
    expect(clampView({ lo: 100, hi: 900_000_000 }, band)).toEqual(band);
    expect(panView({ lo: 159_000_000, hi: 159_040_000 }, band, 50_000)).toEqual({ lo: 159_008_000, hi: 159_048_000 });
  });

  it("zooms around the anchor, which keeps its place", () => {
    const v = { lo: 158_000_000, hi: 158_100_000 };
    const z = zoomView(v, band, 0.5, 158_025_000);
    expect(z).toEqual({ lo: 158_012_500, hi: 158_062_500 });
  });

  it("pinches: spreading the fingers zooms in around the start midpoint, then follows the midpoint", () => {
    const v = { lo: 158_000_000, hi: 158_100_000 };
    // midpoint at 250 of 1000 px (158.025 MHz); distance doubles -> half the width
    expect(pinchView(v, band, 1000, { mid: 250, dist: 100 }, { mid: 250, dist: 200 })).toEqual({ lo: 158_012_500, hi: 158_062_500 });
    // moving the midpoint by 500 px after the zoom puts the anchor under it
    const moved = pinchView(v, band, 1000, { mid: 250, dist: 100 }, { mid: 750, dist: 200 })!;
    expect(moved.lo + 0.75 * (moved.hi - moved.lo)).toBeCloseTo(158_025_000);
    expect(pinchView(v, band, 0, { mid: 1, dist: 1 }, { mid: 1, dist: 1 })).toBeNull();
    expect(pinchView(v, band, 10, { mid: 1, dist: 0 }, { mid: 1, dist: 1 })).toBeNull();
  });

  it("shows the whole band in mode monitored when nothing is monitored", () => {
    expect(currentView("monitored", null, band, [marker(158_000_000, false)])).toEqual(band);
  });

  it("frames the monitored markers with 15625 Hz on each side in mode monitored", () => {
    const ms = [marker(157_875_000), marker(158_375_000), marker(158_600_000, false)];
    expect(currentView("monitored", null, band, ms)).toEqual({ lo: 157_859_375, hi: 158_390_625 });
    expect(currentView("full", { lo: 1, hi: 2 }, band, ms)).toEqual(band);
    expect(currentView("custom", { lo: 158_000_000, hi: 158_001_000 }, band, ms).hi - 158_000_500).toBe(12_500);
  });
});

describe("ticks", () => {
  it.each([
    // width 100 kHz over 800 px: at most 10 ticks -> 10 kHz steps, two decimals
    [{ lo: 158_000_000, hi: 158_100_000 }, 800, 10_000, "158.01"],
    // 2.048 MHz over 800 px: 10 ticks -> 250 kHz steps, two decimals
    [{ lo: 157_000_000, hi: 159_048_000 }, 800, 250_000, "157.25"],
    // 25 kHz over 160 px: 2 ticks -> 25 kHz steps, both on the edges
    [{ lo: 158_000_000, hi: 158_025_000 }, 160, 25_000, null],
    // 30 kHz over 50 px: at least one tick allowed -> 50 kHz step
    [{ lo: 158_040_000, hi: 158_070_000 }, 50, 50_000, "158.05"],
  ])("view %j over %s px steps by %s", (view, width, step, first) => {
    const ticks = frequencyTicks(view, width);
    if (first === null) expect(ticks).toEqual([]);
    else expect(ticks[0].label).toBe(first);
    for (let i = 1; i < ticks.length; i++) expect(ticks[i].hz - ticks[i - 1].hz).toBe(step);
    expect(ticks.length).toBeLessThanOrEqual(Math.max(1, Math.floor(width / 80)));
  });

  it("leaves out ticks closer than 3 % to an edge and labels 2.5 kHz steps with four decimals", () => {
    const ticks = frequencyTicks({ lo: 158_000_000, hi: 158_025_000 }, 800);
    expect(ticks.map((t) => t.label)).toEqual(["158.0025", "158.0050", "158.0075", "158.0100", "158.0125", "158.0150", "158.0175", "158.0200", "158.0225"]);
  });
});

describe("marker groups", () => {
  it("joins markers 9000 Hz apart and not 11000 Hz apart", () => {
    const gs = groupMarkers([marker(1_020_000), marker(1_000_000), marker(1_009_000), marker(1_005_000, false)]);
    expect(gs.map((g) => g.markers.map((m) => m.freqHz))).toEqual([[1_000_000, 1_009_000], [1_020_000]]);
    expect(gs[0]).toMatchObject({ lo: 997_600, hi: 1_011_400 });
  });

  it.each([
    [["A"], "A"],
    [["A", "B"], "A・B"],
    [["A", "B", "C"], "A〜C（3 波）"],
  ])("labels %j as %s", (labels, text) => {
    const g = groupMarkers(labels.map((l, i) => marker(1_000_000 + i * 6250, true, l)))[0];
    expect(groupLabel(g)).toBe(text);
  });
});

describe("texts", () => {
  it.each([
    [158_000_000, "158.0"],
    [158_012_500, "158.0125"],
    [157_875_123.4, "157.875123"],
  ])("centre %s reads %s MHz", (hz, text) => expect(centreMhzText(hz)).toBe(text));

  it.each([
    [2_048_000, "2.048 MHz"],
    [1_000_000, "1.000 MHz"],
    [25_000, "25 kHz"],
    [531_250, "531.3 kHz"],
  ])("width %s reads %s", (hz, text) => expect(widthText(hz)).toBe(text));

  it("writes negative range ends with the minus sign", () => {
    expect(rangeText([-92.4, -0.4])).toBe("−92 … 0 dB");
    expect(rangeText([-3.6, 12.5])).toBe("−4 … 13 dB");
  });
});
