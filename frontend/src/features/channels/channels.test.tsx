import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { liveStats } from "../../lib/liveStats";
import type { AppConfig, Preset } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { localPrefs } from "../../stores/localPrefs";
import { installTransport, settle } from "../../testing/fakeTransport";
import type { Ticker } from "../../lib/ticker";
import { ChannelTablePanel } from "./ChannelTable";
import { gainStatusText } from "./gainStatus";

function manualTicker(start: number) {
  let fire: () => void = () => {};
  const t = {
    at: start,
    now: () => t.at,
    every: (_ms: number, fn: () => void) => {
      fire = fn;
      return () => {};
    },
    tick: (ms = 1000) => {
      t.at += ms;
      act(() => fire());
    },
  };
  return t as Ticker & { at: number; tick: (ms?: number) => void };
}

const ch = (id: string, freq_hz: number, extra: Record<string, unknown> = {}) => ({ id, name: `名${id}`, freq_hz, direction: "down", kind: "data", group: id.toUpperCase(), ...extra });

const presetA: Preset = { id: "a", label: "A", center_hz: 158_000_000, channels: [ch("d1", 158_125_000), ch("s1", 158_250_000), ch("x1", 160_000_000)] };
const presetB: Preset = { id: "b", label: "B", center_hz: 158_200_000, channels: [ch("s1", 158_250_000), ch("u1", 158_300_000, { direction: "up", kind: "voice" })] };

function radio(id: string, preset: string, center_hz: number, monitored: string[]) {
  return { id, label: `受信機${id}`, preset, center_hz, sample_rate: 2_048_000, monitored };
}

function load(radios: ReturnType<typeof radio>[], presets: Preset[] = [presetA, presetB]) {
  appStore.getState().setPresets(presets);
  appStore.getState().setConfig({ ...defaultConfig, radios } as AppConfig);
}

describe("channel table", () => {
  it("resolves a channel in two presets to the second receiver that monitors it, and a click removes it there", async () => {
    const h = installTransport({ applyPatch: async () => {} });
    load([radio("r1", "a", 158_000_000, ["d1"]), radio("r2", "b", 158_200_000, ["s1"])]);
    render(<ChannelTablePanel ticker={manualTicker(0)} />);
    const s1 = screen.getByTestId("channel-s1");
    expect(within(s1).getAllByRole("cell")[4]).toHaveTextContent("受信機r2");
    fireEvent.click(s1);
    await act(settle);
    expect(h.t.applyPatch).toHaveBeenCalledTimes(1);
    expect(h.t.applyPatch).toHaveBeenCalledWith("r2", { monitored: [] });
    // the box now empty; it toggles like the row, once
    const box = screen.getByRole("checkbox", { name: "名s1" });
    expect(box).not.toBeChecked();
    fireEvent.click(box);
    await act(settle);
    expect(h.t.applyPatch).toHaveBeenCalledTimes(2);
    expect(appStore.getState().config.radios[0].monitored).toEqual(["d1", "s1"]);
  });

  it("shows a channel out of every window as 窓外, dimmed, without a box, and ignores its clicks", async () => {
    const h = installTransport({ applyPatch: async () => {} });
    load([radio("r1", "a", 158_000_000, [])]);
    render(<ChannelTablePanel ticker={manualTicker(0)} />);
    const x1 = screen.getByTestId("channel-x1");
    expect(x1).toHaveTextContent("窓外");
    expect(x1).toHaveClass("opacity-50");
    expect(within(x1).queryByRole("checkbox")).toBeNull();
    fireEvent.click(x1);
    await act(settle);
    expect(h.t.applyPatch).not.toHaveBeenCalled();
    expect(screen.getByTestId("channel-d1")).toHaveTextContent("—");
  });

  it("hides the unmonitored channels behind the labelled filter and says how many", () => {
    installTransport();
    const many: Preset = { id: "m", label: "M", center_hz: 158_000_000, channels: Array.from({ length: 10 }, (_, i) => ch(`c${i}`, 158_100_000 + i * 25_000)) };
    load([radio("r1", "m", 158_000_000, ["c1", "c4", "c7"])], [many]);
    render(<ChannelTablePanel ticker={manualTicker(0)} />);
    fireEvent.click(screen.getByRole("checkbox", { name: "監視中だけ表示" }));
    expect(localPrefs.getState().channelsMonitoredOnly).toBe(true);
    expect(screen.getByText("ほか 7 波を隠しています")).toBeInTheDocument();
    expect(screen.getAllByRole("row")).toHaveLength(4);
    act(() => appStore.getState().setConfig({ ...appStore.getState().config, radios: [radio("r1", "m", 158_000_000, [])] } as AppConfig));
    expect(screen.getByText("監視中の波がありません。チェックを外すと全部の波が出ます")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("checkbox", { name: "監視中だけ表示" }));
  });

  it("reads the figures once a second: activity, rates, signal, counts", () => {
    installTransport();
    load([radio("r1", "a", 158_000_000, ["d1"])]);
    const ticker = manualTicker(Date.now());
    render(<ChannelTablePanel ticker={ticker} />);
    const d1 = screen.getByTestId("channel-d1");
    expect(within(d1).getByLabelText("活動なし")).toBeInTheDocument();
    act(() => appStore.getState().onEvents([{ type: "frame", channel_id: "d1", rec: { ts: "", radio: "r1", ch: "d1", dir: "down", kind: "data" } }]));
    liveStats.quality({ radio_id: "r1", channels: [{ ch: "d1", expected: 0, verified: 0, frames: 0, sync_full: 0 }] }, ticker.at);
    liveStats.quality({ radio_id: "r1", channels: [{ ch: "d1", expected: 1000, verified: 950, frames: 1000, sync_full: 400 }] }, ticker.at + 1000);
    // not yet: the table waits for its second
    expect(within(d1).getAllByRole("cell")[9]).toHaveTextContent("0");
    ticker.tick();
    const cells = within(d1).getAllByRole("cell");
    expect(cells[9]).toHaveTextContent("1");
    expect(within(d1).getByLabelText("活動あり")).toBeInTheDocument();
    expect(cells[6]).toHaveTextContent("95%");
    expect(cells[6]).toHaveClass("text-green-400");
    expect(cells[7]).toHaveTextContent("40%");
    expect(cells[7]).toHaveClass("text-red-400");
    ticker.tick(3000);
    expect(within(d1).getByLabelText("活動なし")).toBeInTheDocument();
  });

  it("gives its header hints as tooltips", () => {
    installTransport();
    load([radio("r1", "a", 158_000_000, ["d1"])]);
    render(<ChannelTablePanel ticker={manualTicker(0)} />);
    fireEvent.focus(screen.getByText("同期率"));
    expect(screen.getByRole("tooltip")).toHaveTextContent("直近 10 秒に出力した枠のうち、同期語が欠けずに（ma 1.00）読み取れた枠の割合。落とした枠は数に入らない");
  });
});

describe("gain status", () => {
  it.each([
    [{ unavailable: "server_forbids" }, "このサーバーではゲインを変えられません"],
    [{ unavailable: "tuner_agc" }, "チューナーの AGC と同時には使えません"],
    [{ unavailable: "no_gain" }, "このソースではゲインを変えられません"],
    ["lowered", "ゲインを下げています"],
    ["at_floor_clipping", "下限でも飽和しています"],
    ["manual", null],
    ["at_ceiling", null],
  ])("%j reads %s", (auto, text) => expect(gainStatusText(auto as never)).toBe(text));

  it("shows a line per receiver with a fresh input record, no_gain in amber, none once the record is 3 s old", () => {
    installTransport();
    load([radio("r1", "a", 158_000_000, ["d1"]), radio("r2", "b", 158_200_000, [])]);
    const ticker = manualTicker(50_000);
    liveStats.quality({ radio_id: "r1", input: { clipped: 0, samples: 0, gain: 29.7, auto: { unavailable: "no_gain" } } }, 49_000);
    liveStats.quality({ radio_id: "r1", input: { clipped: 20, samples: 1_000_000, gain: 29.7, auto: { unavailable: "no_gain" } } }, 50_000);
    render(<ChannelTablePanel ticker={ticker} />);
    const line = screen.getByTestId("gain-r1");
    expect(line).toHaveTextContent("受信機r1ゲイン 29.7自動（アプリが調整）飽和 0.00%このソースではゲインを変えられません");
    expect(within(line).getByText("このソースではゲインを変えられません")).toHaveClass("text-amber-400");
    expect(screen.queryByTestId("gain-r2")).toBeNull();
    ticker.tick(3001);
    expect(screen.queryByTestId("gain-r1")).toBeNull();
  });
});
