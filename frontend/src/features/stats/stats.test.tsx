import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred, installTransport } from "../../testing/fakeTransport";
import { addDays, appStore, currentBusinessDay } from "../../stores/appStore";
import { countRange, legendTime, widenedHours, xTickLabels } from "./chartOptions";
import {
  abbreviate,
  channelColours,
  channelLabels,
  hourBuckets,
  parseStatsLine,
  rateBuckets,
  statsFilesFor,
  type StatsRow,
} from "./statsData";
import { StatsPanel, loadStats, type Timer } from "./StatsPanel";

// uPlot asks for the pixel ratio's media query when it loads; jsdom has none.
vi.hoisted(() => {
  window.matchMedia ??= (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as never;
});

vi.mock("./StatsCharts", () => ({
  default: ({ rate, series }: { rate: { overall: string; xs: number[] }; series: { label: string }[] }) => (
    <div data-testid="charts">
      {rate.overall} {rate.xs.length} {series.map((s) => s.label).join(",")}
    </div>
  ),
}));

const row = (ts: string, o: Partial<StatsRow> = {}): StatsRow => ({ ts, radio: "r1", ch: "D1", frames: 0, received: 0, events: 0, ...o });
const at = (hms: string) => `2026-02-05T${hms}+09:00`;
const sec = (hms: string) => Date.parse(at(hms)) / 1000;

describe("statistics lines", () => {
  it.each([
    ['{"ts":"t","radio":"r","ch":"D1","frames":10,"received":8,"events":2}', { ts: "t", radio: "r", ch: "D1", frames: 10, received: 8, events: 2 }],
    ['{"ts":"t","radio":"r","ch":"D1","frames":10,"received":8,"events":2,"expected":200,"verified":3}', { ts: "t", radio: "r", ch: "D1", frames: 10, received: 8, events: 2, expected: 200, verified: 3 }],
    ['{"ts":"t","radio":"r","queue_fill_max":0.5,"dropped":0,"overflow":0}', "radio"],
    ['{"ts":"t","radio":"r","ch":"D1","frames":10,"received":8}', null],
    ['{"ts":"t","radio":"r","ch":"D1","frames":10,"received":8,"events":2,"expected":200}', null],
    ['{"ts":"t","radio":"r","ch":"D1","frames":"10","received":8,"events":2}', null],
    ["[1,2]", null],
    ["not json", null],
  ])("%s", (line, want) => {
    expect(parseStatsLine(line)).toEqual(want);
  });
});

describe("rates per minute", () => {
  it("a decode row that neither verified nor saw 5 % of the expected frames adds nothing, yet makes the channel a decode one", () => {
    const quiet = rateBuckets([row(at("10:00:00"), { expected: 200, verified: 0, frames: 5, received: 5 })]);
    expect(quiet.values).toEqual([[null]]);
    expect(quiet.kinds.get("D1")).toBe("decode");
    expect(quiet.overall).toBe("decode");
    const heard = rateBuckets([row(at("10:00:00"), { expected: 200, verified: 0, frames: 10 })]);
    expect(heard.values).toEqual([[0]]);
  });

  it("sums rows within a minute and caps verified at expected", () => {
    const r = rateBuckets([
      row(at("10:00:05"), { expected: 100, verified: 150 }),
      row(at("10:00:50"), { expected: 100, verified: 50 }),
    ]);
    expect(r.values[0][0]).toBeCloseTo(75);
  });

  it("every minute from first to last is on the x axis, minutes without rows are gaps", () => {
    const r = rateBuckets([row(at("10:00:30"), { frames: 10, received: 9 }), row(at("10:03:10"), { frames: 4, received: 1 })]);
    expect(r.xs).toEqual([sec("10:00:00"), sec("10:01:00"), sec("10:02:00"), sec("10:03:00")]);
    expect(r.values).toEqual([[90, null, null, 25]]);
  });

  it("kinds per channel and overall; channels sorted; unparsable times skipped", () => {
    const r = rateBuckets([
      row(at("10:00:00"), { ch: "U1", frames: 10, received: 5 }),
      row(at("10:00:00"), { ch: "D1", expected: 10, verified: 10 }),
      row(at("10:01:00"), { ch: "D1", frames: 10, received: 10 }),
      row(at("10:01:00"), { ch: "A1", expected: 10, verified: 5 }),
      row("garbage", { ch: "Z9", frames: 1, received: 1 }),
    ]);
    expect(r.channels).toEqual(["A1", "D1", "U1"]);
    expect(Object.fromEntries(r.kinds)).toEqual({ A1: "decode", D1: "mixed", U1: "sync" });
    expect(r.overall).toBe("mixed");
    expect(rateBuckets([]).overall).toBe("sync");
    expect(rateBuckets([row(at("10:00:00"), { frames: 1 })]).overall).toBe("sync");
  });
});

describe("counts per hour", () => {
  it("sums frames and records per hour, hours without rows count 0", () => {
    const c = hourBuckets([
      row(at("10:10:00"), { frames: 5, events: 1 }),
      row(at("10:50:00"), { ch: "U1", frames: 7, events: 2 }),
      row(at("13:00:00"), { frames: 1, events: 0 }),
    ]);
    expect(c.xs).toEqual([sec("10:00:00"), sec("11:00:00"), sec("12:00:00"), sec("13:00:00")]);
    expect(c.frames).toEqual([12, 0, 0, 1]);
    expect(c.events).toEqual([3, 0, 0, 0]);
    expect(hourBuckets([])).toEqual({ xs: [], frames: [], events: [] });
  });
});

describe("chart texts", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1K"],
    [1500, "1.5K"],
    [999_999, "1000K"],
    [1_000_000, "1M"],
    [2_460_000, "2.5M"],
  ])("y value %d reads %s", (v, want) => expect(abbreviate(v)).toBe(want));

  it("x ticks read dates for day steps and at local midnight, else times", () => {
    const midnight = new Date(2026, 1, 5, 0, 0).getTime() / 1000;
    const morning = new Date(2026, 1, 5, 9, 5).getTime() / 1000;
    expect(xTickLabels([midnight, morning], 3600)).toEqual(["2/5", "09:05"]);
    expect(xTickLabels([morning], 86400)).toEqual(["2/5"]);
    expect(legendTime(morning)).toBe("2/5 09:05");
    expect(legendTime(null)).toBe("—");
  });

  it("count charts start at 0 and reach at least 1; x is widened by half an hour", () => {
    expect(countRange(0)).toEqual([0, 1]);
    expect(countRange(null)).toEqual([0, 1]);
    expect(countRange(40)).toEqual([0, 40]);
    expect(widenedHours(3600, 7200)).toEqual([1800, 9000]);
  });

  it("colours follow the channels in use, others after them in sorted order, grey past the palette", () => {
    const known = ["D1", "D2", "D3", "D4", "D5", "D6", "D7"];
    expect(channelColours(["D2", "Z1", "D1", "X1"], known)).toEqual(["#d95926", "#898781", "#3987e5", "#e66767"]);
  });

  it("labels by group and direction, bare id when no preset holds it, sync channels marked when mixed", () => {
    const config = { radios: [{ id: "r1", preset: "p", monitored: [] }] } as never;
    const presets = [{ id: "p", label: "p", center_hz: 0, channels: [{ id: "D1", freq_hz: 1, group: "A", direction: "down" }, { id: "U1", freq_hz: 2, group: "A", direction: "up" }] }] as never;
    const kinds = new Map([["D1", "decode"], ["U1", "sync"], ["Q", "sync"]] as const);
    expect(channelLabels(["D1", "U1", "Q"], kinds, "mixed", config, presets)).toEqual(["A↓", "A↑（同期率）", "Q（同期率）"]);
    expect(channelLabels(["U1"], kinds, "sync", config, presets)).toEqual(["A↑"]);
  });
});

describe("business days", () => {
  it.each([
    [new Date(2026, 1, 5, 2, 59), 3, "2026-02-04"],
    [new Date(2026, 1, 5, 3, 0), 3, "2026-02-05"],
    [new Date(2026, 2, 1, 0, 30), 1, "2026-02-28"],
    [new Date(2026, 1, 5, 0, 0), 0, "2026-02-05"],
  ])("%s with boundary %d is %s", (now, hour, day) => expect(currentBusinessDay(hour, now)).toBe(day));

  it("the range takes the live statistics files from today back, oldest first", () => {
    const f = (name: string, business_day: string, o: object = {}) => ({ name, kind: "stats", business_day, size: 1, replay: false, ...o });
    const files = [
      f("2026-02-05_stats.jsonl", "2026-02-05"),
      f("2026-02-02_stats.jsonl", "2026-02-02"),
      f("2026-02-03_stats.jsonl", "2026-02-03"),
      f("2026-02-04_stats.jsonl", "2026-02-04"),
      f("replay/2026-02-05_stats.jsonl", "2026-02-05", { replay: true }),
      f("2026-02-05_D1.events.jsonl", "2026-02-05", { kind: "events" }),
    ];
    expect(statsFilesFor(files, "2026-02-05", 1).map((x) => x.name)).toEqual(["2026-02-05_stats.jsonl"]);
    expect(statsFilesFor(files, "2026-02-05", 3).map((x) => x.business_day)).toEqual(["2026-02-03", "2026-02-04", "2026-02-05"]);
    expect(statsFilesFor(files, "2026-02-05", 7)).toHaveLength(4);
    expect(addDays("2026-03-01", -1)).toBe("2026-02-28");
  });
});

// Statistics files served whole in one chunk each; every read is counted by name.
function serveStats(files: Record<string, { day: string; lines: string[] }>) {
  const reads: string[] = [];
  const h = installTransport({
    listOutputFiles: async () =>
      Object.entries(files).map(([name, f]) => ({ name, kind: "stats", business_day: f.day, size: f.lines.join("\n").length, replay: false })),
    readJsonl: async (name: string) => {
      reads.push(name);
      return { lines: files[name].lines, next_offset: null };
    },
  });
  return { reads, h };
}

const line = (ts: string, ch = "D1", frames = 10, received = 5) => JSON.stringify({ ts, radio: "r1", ch, frames, received, events: 1 });

describe("loading statistics", () => {
  it("reads closed days once while their size stays, today every time, and again when a size changes", async () => {
    const files = {
      "2026-02-04_stats.jsonl": { day: "2026-02-04", lines: [line("2026-02-04T10:00:00+09:00")] },
      "2026-02-05_stats.jsonl": { day: "2026-02-05", lines: [line("2026-02-05T10:00:00+09:00"), '{"ts":"x","radio":"r1","dropped":0}'] },
    };
    const { reads } = serveStats(files);
    const cache = new Map();
    const signal = new AbortController().signal;
    expect(await loadStats("2026-02-05", 3, cache, signal)).toHaveLength(2);
    expect(await loadStats("2026-02-05", 3, cache, signal)).toHaveLength(2);
    expect(reads).toEqual(["2026-02-04_stats.jsonl", "2026-02-05_stats.jsonl", "2026-02-05_stats.jsonl"]);
    files["2026-02-04_stats.jsonl"].lines.push(line("2026-02-04T11:00:00+09:00"));
    expect(await loadStats("2026-02-05", 3, cache, signal)).toHaveLength(3);
    expect(reads.slice(3)).toEqual(["2026-02-04_stats.jsonl", "2026-02-05_stats.jsonl"]);
  });
});

function manualTimer() {
  const ticks: (() => void)[] = [];
  const timer: Timer = {
    setInterval: vi.fn((fn: () => void) => (ticks.push(fn), ticks.length - 1)),
    clearInterval: vi.fn(),
  };
  return { timer, tick: () => ticks[ticks.length - 1]() };
}

describe("StatsPanel", () => {
  const today = new Date(2026, 1, 5, 2, 59);

  it("charts today's business day by the boundary hour and switches ranges in the group", async () => {
    appStore.setState({ config: { ...appStore.getState().config, output: { ...appStore.getState().config.output, day_boundary_hour: 3 } } });
    const { reads } = serveStats({
      "2026-02-03_stats.jsonl": { day: "2026-02-03", lines: [line("2026-02-03T10:00:00+09:00")] },
      "2026-02-04_stats.jsonl": { day: "2026-02-04", lines: [line("2026-02-04T10:00:00+09:00")] },
    });
    const { timer } = manualTimer();
    render(<StatsPanel timer={timer} now={() => today} />);
    expect(await screen.findByTestId("charts")).toHaveTextContent("sync 1 D1");
    expect(reads).toEqual(["2026-02-04_stats.jsonl"]);
    const group = screen.getByRole("group", { name: "範囲" });
    expect(screen.getByRole("button", { name: "今日" })).toHaveAttribute("aria-pressed", "true");
    expect(group).toContainElement(screen.getByRole("button", { name: "3 日" }));
    fireEvent.click(screen.getByRole("button", { name: "3 日" }));
    expect(await screen.findByText(/sync 1441 D1/)).toBeInTheDocument();
    expect(timer.clearInterval).toHaveBeenCalledTimes(1);
  });

  it("skips a tick while a refresh runs; a failure keeps the charts and shows the error until the next success", async () => {
    let answer = deferred<{ lines: string[]; next_offset: null }>();
    const h = installTransport({
      listOutputFiles: async () => [{ name: "2026-02-05_stats.jsonl", kind: "stats", business_day: "2026-02-05", size: 1, replay: false }],
      readJsonl: () => answer.promise,
    });
    const { timer, tick } = manualTimer();
    render(<StatsPanel timer={timer} now={() => new Date(2026, 1, 5, 12, 0)} />);
    await act(async () => {});
    act(() => tick());
    await act(async () => answer.resolve({ lines: [line("2026-02-05T10:00:00+09:00")], next_offset: null }));
    expect(await screen.findByTestId("charts")).toBeInTheDocument();
    expect(h.t.listOutputFiles).toHaveBeenCalledTimes(1);

    answer = deferred();
    act(() => tick());
    await act(async () => answer.reject(new Error("ディスクが外れた")));
    expect(await screen.findByText("読めませんでした: ディスクが外れた")).toBeInTheDocument();
    expect(screen.getByTestId("charts")).toBeInTheDocument();

    answer = deferred();
    act(() => tick());
    await act(async () => answer.resolve({ lines: [], next_offset: null }));
    expect(await screen.findByText("この範囲の統計はまだありません")).toBeInTheDocument();
    expect(screen.queryByText(/読めませんでした/)).toBeNull();
  });

  it("shows nothing before the first refresh ends, and aborts it on close", async () => {
    const answer = deferred<{ lines: string[]; next_offset: null }>();
    installTransport({
      listOutputFiles: async () => [{ name: "2026-02-05_stats.jsonl", kind: "stats", business_day: "2026-02-05", size: 1, replay: false }],
      readJsonl: () => answer.promise,
    });
    const { timer } = manualTimer();
    const { unmount, container } = render(<StatsPanel timer={timer} now={() => new Date(2026, 1, 5, 12, 0)} />);
    await act(async () => {});
    expect(container.querySelector("p")).toBeNull();
    unmount();
    expect(timer.clearInterval).toHaveBeenCalled();
    await act(async () => answer.resolve({ lines: [line("2026-02-05T10:00:00+09:00")], next_offset: null }));
  });
});
