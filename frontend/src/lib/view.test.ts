import { describe, expect, it } from "vitest";
import { applyPreset, filterRows, frameFilterKind, frameQualityLabel, frameSlotLabel, inCaptureWindow, recordingIndicator, recordSearchText } from "./view";
import type { DataRecord, FrameRecord } from "./transport";

describe("inCaptureWindow", () => {
  const centre = 158_000_000;
  it.each([
    [9_999, 2_048_000, false],
    [10_000, 2_048_000, true],
    [-10_000, 2_048_000, true],
    [949_000, 2_048_000, true],
    [949_001, 2_048_000, false],
    [-949_001, 2_048_000, false],
    [0, 2_048_000, false],
    [53_000, 256_000, true],
    [53_001, 256_000, false],
  ])("a channel %i Hz off the centre at %i S/s: %s", (d, rate, inside) => {
    expect(inCaptureWindow({ freq_hz: centre + d }, centre, rate)).toBe(inside);
  });

  it("applyPreset monitors only what the rate can hear", () => {
    const preset = {
      id: "p",
      label: "P",
      center_hz: 100_000_000,
      channels: [
        { id: "near", freq_hz: 100_005_000 },
        { id: "ok", freq_hz: 100_500_000 },
        { id: "far", freq_hz: 101_000_000 },
      ],
    };
    const r = applyPreset({ id: "r1", sample_rate: 2_048_000, monitored: ["x"] }, preset);
    expect(r).toMatchObject({ preset: "p", center_hz: 100_000_000, monitored: ["ok"] });
  });
});

describe("record texts and the filter", () => {
  const f = (o: Partial<FrameRecord>) => ({ ts: "", radio: "r", ch: "d1", dir: "down", kind: "voice", ...o }) as FrameRecord;
  it("names frames", () => {
    expect(frameFilterKind(f({ slot: 2 }))).toBe("data");
    expect(frameFilterKind(f({ burst_frame: 3 }))).toBe("data");
    expect(frameFilterKind(f({ slot: null, burst_frame: 0 }))).toBe("voice");
    expect(frameSlotLabel(f({ slot: 0 }))).toBe("slot 0");
    expect(frameSlotLabel(f({ burst_frame: 3 }))).toBe("3枠");
    expect(frameQualityLabel(f({ midamble: 0.5, fec_bits: 2 }))).toBe("ma 0.50+2");
    expect(frameQualityLabel(f({ midamble: 0.987 }))).toBe("ma 0.99");
  });

  const rows: DataRecord[] = [
    { ts: "", radio: "r", ch: "d1", dir: "down", kind: "clock", summary: "時刻 12:00", detail: { hh: 12 } },
    { ts: "", radio: "r", ch: "u1", dir: "up", kind: "report_a", summary: "列車 123M" },
  ];
  const access = { channelOf: (r: DataRecord) => r.ch, kindOf: (r: DataRecord) => r.kind, textOf: recordSearchText };
  it("keeps the same list when nothing filters", () => {
    expect(filterRows(rows, { text: "   " }, access)).toBe(rows);
  });
  it("filters by channel, hidden kinds and every word", () => {
    expect(filterRows(rows, { ch: "u1" }, access)).toEqual([rows[1]]);
    expect(filterRows(rows, { hidden: ["clock"] }, access)).toEqual([rows[1]]);
    expect(filterRows(rows, { text: "123m 列車" }, access)).toEqual([rows[1]]);
    expect(filterRows(rows, { text: '"hh":12' }, access)).toEqual([rows[0]]);
    expect(recordSearchText(rows[1])).toBe("列車 123M ");
  });
  it("reads the recording indicator", () => {
    expect(recordingIndicator({ write_frames: false, write_events: false, write_audio: true })).toBe("ON");
    expect(recordingIndicator({ write_frames: false, write_events: false, write_audio: false })).toBe("OFF");
  });
});
