import { describe, expect, it } from "vitest";
import { defaultGainValue, hackrfRateRanges, planLabel, planSampleRate, rtlGainTable, type RateRange } from "./ratePlans";

describe("planSampleRate and planLabel", () => {
  it.each<[string, number, RateRange[], string]>([
    ["HackRF 256 k", 256000, [...hackrfRateRanges], "（HW 2.048 M → 1/8）"],
    ["HackRF 1.024 M", 1024000, [...hackrfRateRanges], "（HW 2.048 M → 1/2）"],
    ["HackRF 1.536 M", 1536000, [...hackrfRateRanges], "（HW 3.072 M → 1/2）"],
    ["HackRF 2.048 M", 2048000, [...hackrfRateRanges], ""],
    ["only 2.5 M", 1024000, [[2500000, 2500000]], "（HW 2.500 M → 256/625）"],
    ["one below the range still fits", 1999999, [[2000000, 3000000]], ""],
    ["one above the range still fits", 3000001, [[2000000, 3000000]], ""],
    ["two below does not fit, and 1999998/2000000 reduces to a down above 4096", 1999998, [[2000000, 3000000]], "（この機種では使えない）"],
    ["the smallest low above the rate", 1000000, [[3500000, 3500000], [2500000, 2500000]], "（HW 2.500 M → 2/5）"],
    ["a factor before a ratio", 1000000, [[7000000, 7000000], [2500000, 2500000]], "（HW 7.000 M → 1/7）"],
    ["a down above 4096", 1024001, [[2500000, 2500000]], "（この機種では使えない）"],
    ["no low above the rate", 2048000, [[250000, 1000000]], "（この機種では使えない）"],
    ["no ranges", 1024000, [], "（この機種では使えない）"],
    ["a rate of 0", 0, [...hackrfRateRanges], "（この機種では使えない）"],
    ["a negative rate", -256000, [...hackrfRateRanges], "（この機種では使えない）"],
  ])("%s", (_, rate, ranges, label) => {
    expect(planLabel(planSampleRate(rate, ranges))).toBe(label);
  });

  it("takes the first factor that fits and stops at 64", () => {
    expect(planSampleRate(256000, hackrfRateRanges)).toEqual({ hwRate: 2048000, kind: "decimate", factor: 8 });
    expect(planSampleRate(1000, [[64000, 64000]])).toEqual({ hwRate: 64000, kind: "decimate", factor: 64 });
    expect(planSampleRate(1000, [[65000, 65000]])).toEqual({ hwRate: 65000, kind: "rational", up: 1, down: 65 });
    expect(planSampleRate(1024000, [[2500000, 2500000]])).toEqual({ hwRate: 2500000, kind: "rational", up: 256, down: 625 });
  });
});

describe("gain defaults", () => {
  it.each([
    [{ name: "LNA", min_db: 0, max_db: 30, step_db: 1 }, 15],
    [{ name: "PGA", min_db: 0, max_db: 19, step_db: 3 }, 9],
    [{ name: "TIA", min_db: 0, max_db: 1, step_db: 0 }, 0.5],
    [{ name: "ODD", min_db: 0, max_db: 1, step_db: -2 }, 0.5],
    [{ name: "VGA", min_db: 1, max_db: 2, step_db: 10 }, 1],
    [{ name: "NEG", min_db: -12, max_db: -2, step_db: 4 }, -8],
  ])("%j starts at %d", (e, v) => {
    expect(defaultGainValue(e)).toBe(v);
  });

  it("the built-in RTL table has its 29 tuner gains from 0.0 to 49.6", () => {
    expect(rtlGainTable.map((g) => `${g.toFixed(1)} dB`)).toEqual(
      "0.0 0.9 1.4 2.7 3.7 7.7 8.7 12.5 14.4 15.7 16.6 19.7 20.7 22.9 25.4 28.0 29.7 32.8 33.8 36.4 37.2 38.6 40.2 42.1 43.4 43.9 44.5 48.0 49.6"
        .split(" ")
        .map((g) => `${g} dB`),
    );
  });
});
