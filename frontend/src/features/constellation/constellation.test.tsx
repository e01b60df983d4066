import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { liveStats } from "../../lib/liveStats";
import type { AppConfig, Preset } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { localPrefs } from "../../stores/localPrefs";
import { installTransport, settle } from "../../testing/fakeTransport";
import type { Ticker } from "../../lib/ticker";
import { ConstellationPanel, NO_POINTS_TEXT, UNSUPPORTED_TEXT } from "./ConstellationPanel";
import { constellationStore, createConstellationStore, evmStrokes, scatterPoint } from "./constellationStore";

afterEach(() => {
  constellationStore.reset();
  localPrefs.getState().setConstellationView("eq");
});

describe("snapshot store", () => {
  it("keeps the latest snapshot for 10 s and marks a missing eq half unsupported", () => {
    const s = createConstellationStore();
    s.push({ channel_id: "d1", points: [[1, 0]], evm: 0.1 }, 1000);
    expect(s.latest("d1", "raw", 11_000)).toEqual({ points: [[1, 0]], evm: 0.1 });
    expect(s.latest("d1", "eq", 11_000)).toEqual({ points: [], evm: null, unsupported: true });
    expect(s.latest("d1", "raw", 11_001)).toBeUndefined();
    s.push({ channel_id: "d1", points: [], evm: null, eq_points: [], eq_evm: 0.2 }, 12_000);
    expect(s.latest("d1", "eq", 12_000)).toEqual({ points: [], evm: 0.2, unsupported: false });
  });

  it("gives 60 seconds of EVM oldest first and forgets seconds older than a minute", () => {
    const s = createConstellationStore();
    s.push({ channel_id: "d1", evm: 0.3, eq_points: [], eq_evm: 0.1 }, 0);
    s.push({ channel_id: "d1", evm: 0.4, eq_points: [], eq_evm: 0.2 }, 59_500);
    const series = s.evmSeries("d1", "eq", 59_999);
    expect(series).toHaveLength(60);
    expect(series[0]).toBe(0.1);
    expect(series[59]).toBe(0.2);
    expect(s.evmSeries("d1", "raw", 59_999)[0]).toBe(0.3);
    s.push({ channel_id: "d2", evm: 0.5 }, 60_000);
    // second 0 is gone, also for d1, though the clock moved back
    expect(s.evmSeries("d1", "eq", 59_999)[0]).toBeNull();
    s.reset();
    expect(s.evmSeries("d2", "raw", 60_000)[59]).toBeNull();
  });
});

describe("drawing", () => {
  it.each([
    [[0, 0], [32, 32]],
    [[1, 0], [49.92, 32]],
    [[0, 1], [32, 14.08]],
    [[2, 0], [62.9, 32]],
    [[-3, -3], [32 - 30.9 / Math.SQRT2, 32 + 30.9 / Math.SQRT2]],
  ])("point %j is drawn at %j", (p, at) => {
    const [x, y] = scatterPoint(p as [number, number]);
    expect(x).toBeCloseTo(at[0]);
    expect(y).toBeCloseTo(at[1]);
  });

  it("breaks the EVM line at gaps of more than 3 seconds and draws a lone value as a dot", () => {
    const v: (number | null)[] = new Array(60).fill(null);
    for (const i of [0, 1, 2, 6, 7]) v[i] = 0.25;
    expect(evmStrokes(v)).toEqual(["M0.0 20.0L2.7 20.0L5.4 20.0", "M16.3 20.0L19.0 20.0"]);
    const lone: (number | null)[] = new Array(60).fill(null);
    lone[10] = 0.6;
    lone[15] = 0.1;
    lone[20] = -1;
    expect(evmStrokes(lone)).toEqual(["M27.1 0.0L27.1 0.0", "M40.7 32.0L40.7 32.0", "M54.2 40.0L54.2 40.0"]);
  });
});

const preset: Preset = { id: "p", label: "p", center_hz: 158_000_000, channels: [{ id: "d1", freq_hz: 158_125_000, group: "D" }, { id: "u1", freq_hz: 158_375_000, group: "U" }] };

function manualClock(start: number) {
  const timers: { ms: number; fn: () => void; next: number }[] = [];
  const c = {
    at: start,
    now: () => c.at,
    every: (ms: number, fn: () => void) => {
      const t = { ms, fn, next: c.at + ms };
      timers.push(t);
      return () => timers.splice(timers.indexOf(t), 1);
    },
    advance: (ms: number) => {
      const end = c.at + ms;
      for (;;) {
        const due = timers.filter((t) => t.next <= end).sort((a, b) => a.next - b.next)[0];
        if (!due) break;
        c.at = due.next;
        due.next += due.ms;
        act(() => due.fn());
      }
      c.at = end;
    },
  };
  return c as Ticker & { at: number; advance: (ms: number) => void };
}

function setup(start = 100_000) {
  const h = installTransport({ watchConstellation: async () => Promise.reject(new Error("切断")) });
  appStore.getState().setPresets([preset]);
  appStore.getState().setConfig({ ...defaultConfig, radios: [{ id: "r1", preset: "p", center_hz: 158_000_000, sample_rate: 2_048_000, monitored: ["d1", "u1"] }] } as AppConfig);
  const clock = manualClock(start);
  return { h, clock };
}

function rated(ch: string, at: number) {
  liveStats.quality({ radio_id: "r1", channels: [{ ch, expected: 0, verified: 0, frames: 0, sync_full: 0 }] }, at - 1000);
  liveStats.quality({ radio_id: "r1", channels: [{ ch, expected: 100, verified: 90, frames: 100, sync_full: 100 }] }, at);
}

describe("constellation panel", () => {
  it("asks at once and every 3 s while visible, ignores failures, and stops when the page is hidden", async () => {
    const { h, clock } = setup();
    render(<ConstellationPanel clock={clock} />);
    await act(settle);
    expect(h.t.watchConstellation).toHaveBeenCalledTimes(1);
    clock.advance(6000);
    expect(h.t.watchConstellation).toHaveBeenCalledTimes(3);
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    clock.advance(9000);
    expect(h.t.watchConstellation).toHaveBeenCalledTimes(3);
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(h.t.watchConstellation).toHaveBeenCalledTimes(4);
  });

  it("reads 集計しています… for 4 s after showing, then that nothing is received", () => {
    const { clock } = setup();
    render(<ConstellationPanel clock={clock} />);
    expect(screen.getByText("集計しています…")).toBeInTheDocument();
    clock.advance(3000);
    expect(screen.getByText("集計しています…")).toBeInTheDocument();
    clock.advance(1000);
    expect(screen.getByText("受信できている波がありません")).toBeInTheDocument();
  });

  it("shows the unsupported dash in eq and the points in raw; no rate gives no row", () => {
    const { clock } = setup();
    rated("d1", clock.at);
    constellationStore.push({ channel_id: "d1", points: [[1, 0], [0, 1]], evm: 0.123 }, clock.at);
    constellationStore.push({ channel_id: "u1", points: [[1, 0]], evm: 0.1, eq_points: [[1, 0]], eq_evm: 0.1 }, clock.at);
    render(<ConstellationPanel clock={clock} />);
    expect(screen.queryByTestId("constellation-u1")).toBeNull();
    const row = screen.getByTestId("constellation-d1");
    fireEvent.focus(within(row).getAllByText("—")[0]);
    expect(screen.getByRole("tooltip")).toHaveTextContent(UNSUPPORTED_TEXT);
    fireEvent.click(screen.getByRole("button", { name: "等化の前" }));
    expect(localPrefs.getState().constellationView).toBe("raw");
    expect(screen.getByRole("button", { name: "等化の前" })).toHaveAttribute("aria-pressed", "true");
    const plot = within(screen.getByTestId("constellation-d1")).getByRole("img", { name: "D 158.125 MHz の点（EVM 12%）" });
    expect(plot.querySelectorAll("circle")).toHaveLength(3);
    expect(screen.getByTestId("constellation-d1")).toHaveTextContent("90%");
  });

  it("shows the no-points dash for an empty eq list, and the rows go 10 s after the last snapshot", () => {
    const { clock } = setup();
    rated("d1", clock.at);
    constellationStore.push({ channel_id: "d1", points: [[1, 0]], evm: 0.1, eq_points: [], eq_evm: null }, clock.at);
    render(<ConstellationPanel clock={clock} />);
    fireEvent.focus(within(screen.getByTestId("constellation-d1")).getAllByText("—")[0]);
    expect(screen.getByRole("tooltip")).toHaveTextContent(NO_POINTS_TEXT);
    rated("d1", clock.at + 9000);
    clock.advance(10_000);
    expect(screen.getByTestId("constellation-d1")).toBeInTheDocument();
    clock.advance(1000);
    expect(screen.queryByTestId("constellation-d1")).toBeNull();
  });
});
