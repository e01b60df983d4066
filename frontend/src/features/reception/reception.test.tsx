import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { liveStats } from "../../lib/liveStats";
import type { AppConfig, PlaybackState, Preset } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { installFakeCanvas } from "../../testing/fakeCanvas";
import { installTransport, settle } from "../../testing/fakeTransport";
import { iqButtonLook } from "./IqRecordButton";
import { toggleMonitored } from "../../stores/monitoring";
import { PlaybackControl } from "./PlaybackControl";
import { RadiosList, signalRange } from "./RadiosList";
import { ReceptionPanel, radioMarkers } from "./ReceptionPanel";
import { clockText, deviceSummary, gainSummary, radioLine } from "./summaries";
import { centreMhzText } from "../../lib/waterfall";

afterEach(() => vi.useRealTimers());

const preset: Preset = {
  id: "sample-plan",
  label: "サンプル",
  center_hz: 158_000_000,
  channels: [
    { id: "d1", name: "下り", freq_hz: 158_125_000, direction: "down", group: "D" },
    { id: "v1", name: "音声", freq_hz: 157_875_000, direction: "down", group: "V" },
    { id: "u1", name: "上り", freq_hz: 158_375_000, direction: "up", group: "U" },
    { id: "far", name: "外", freq_hz: 159_000_000, direction: "down", group: "F" },
  ],
};

const radio = {
  id: "r1",
  label: "試験受信機",
  device: { type: "cu8", path: "/tmp/x/sample.cu8" },
  center_hz: 158_000_000,
  sample_rate: 2_048_000,
  ppm: 0,
  gain: { type: "none" },
  preset: "sample-plan",
  monitored: ["d1", "v1"],
};

function load(extra: Partial<typeof radio> = {}) {
  appStore.getState().setConfig({ ...defaultConfig, radios: [{ ...radio, ...extra }] } as AppConfig);
  appStore.getState().setPresets([preset]);
}

function status(state: string, more: Record<string, unknown> = {}) {
  appStore.getState().onEvents([{ type: "radio_status", radio_id: "r1", state: { state, message: "切断" }, queue_fill: 0, dropped: 0, overflow: 0, ...more }]);
}

describe("monitoring from a marker", () => {
  it("changes the store at once, sends the new list, and keeps it when the engine refuses", async () => {
    const h = installTransport({ applyPatch: async () => Promise.reject("無線機が見つかりません") });
    load();
    toggleMonitored("r1", "u1");
    expect(appStore.getState().config.radios[0].monitored).toEqual(["d1", "v1", "u1"]);
    toggleMonitored("r1", "d1");
    expect(appStore.getState().config.radios[0].monitored).toEqual(["v1", "u1"]);
    await act(settle);
    expect(h.t.applyPatch).toHaveBeenNthCalledWith(1, "r1", { monitored: ["d1", "v1", "u1"] });
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual(["監視の切り替えに失敗: 無線機が見つかりません"]);
    expect(appStore.getState().config.radios[0].monitored).toEqual(["v1", "u1"]);
  });

  it("clicking a marker of the panel toggles that channel", async () => {
    installFakeCanvas();
    const h = installTransport({ applyPatch: async () => {} });
    load();
    render(<ReceptionPanel />);
    fireEvent.click(screen.getByRole("button", { name: "全体" }));
    fireEvent.click(screen.getByRole("button", { name: /^上り .*クリックで監視/ }));
    await act(settle);
    expect(h.t.applyPatch).toHaveBeenCalledWith("r1", { monitored: ["d1", "v1", "u1"] });
    expect(screen.getByRole("button", { name: /^上り .*監視中（クリックで外す）/ })).toBeInTheDocument();
  });

  it("places markers only for channels in the capture window and says so when there are no receivers", () => {
    expect(radioMarkers(radio as never, [preset]).map((m) => [m.id, m.active, m.label, m.dir])).toEqual([
      ["d1", true, "D", "down"],
      ["v1", true, "V", "down"],
      ["u1", false, "U", "up"],
    ]);
    installTransport();
    render(<ReceptionPanel />);
    expect(screen.getByText("無線機がありません。「⚙ 設定」で無線機を追加してください。")).toBeInTheDocument();
  });
});

describe("receiver texts", () => {
  it.each([
    [{ type: "cu8", path: "C:\\rec\\a.cu8" }, "cu8 a.cu8"],
    [{ type: "rtl_tcp", host: "10.0.0.2", port: 1234 }, "rtl_tcp 10.0.0.2:1234"],
    [{ type: "spy_server", host: "h", port: 5555 }, "SpyServer h:5555"],
    [{ type: "rtl_sdr", serial: "0123456789" }, "RTL-SDR 23456789"],
    [{ type: "airspy", serial: "abc" }, "Airspy abc"],
    [{ type: "hack_rf", serial: "0000000000000000f00d" }, "HackRF 0000f00d"],
    [{ type: "soapy", driver: "lime", serial: "1234567890", args: {} }, "SoapySDR（lime） 34567890"],
    [{ type: "soapy", driver: "uhd", serial: "", args: { uri: "" } }, "SoapySDR（uhd）"],
    [{ type: "soapy", driver: "uhd", serial: "", args: { uri: "ip:1.2.3.4" } }, "SoapySDR（uhd） ip:1.2.3.4"],
  ])("device %j reads %s", (d, text) => expect(deviceSummary(d)).toBe(text));

  it.each([
    [{ type: "rtl_sdr", gain: { mode: "auto" } }, "AGC"],
    [{ type: "rtl_sdr", gain: { mode: "manual_db", db: 40.2 } }, "40.2 dB"],
    [{ type: "airspy", lna_agc: true, lna: 5, mixer_agc: false, mixer: 7, vga: 9 }, "LNA自動/MIX7/VGA9"],
    [{ type: "hack_rf", amp: true, lna_db: 16, vga_db: 20 }, "AMP/LNA16/VGA20"],
    [{ type: "hack_rf", amp: false, lna_db: 16, vga_db: 20 }, "LNA16/VGA20"],
    [{ type: "soapy", agc: true, elements: [] }, "自動"],
    [{ type: "soapy", agc: false, elements: [{ name: "LNA", value: 10 }, { name: "PGA", value: 3 }] }, "LNA 10 / PGA 3 dB"],
    [{ type: "soapy", agc: false, elements: [] }, "—"],
    [{ type: "spy_server", gain: 8 }, "gain 8"],
    [{ type: "none" }, "—"],
  ])("gain %j reads %s", (g, text) => expect(gainSummary(g)).toBe(text));

  it("reads 受信のみ for an rtl_tcp source without control, and builds the device line", () => {
    expect(gainSummary({ type: "rtl_sdr", gain: { mode: "auto" } }, { type: "rtl_tcp", control: false })).toBe("受信のみ");
    expect(radioLine({ ...radio, ppm: -1.5 } as never, centreMhzText)).toBe("cu8 sample.cu8 · 158.0 MHz · 2.048 Msps · — · ppm -1.5");
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [605, "10:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
  ])("%s s reads %s", (s, text) => expect(clockText(s)).toBe(text));

  it.each([
    [[], "—"],
    [[null], "—"],
    [[12.4, 11.6], "+12 dB"],
    [[-3.2, 18.7, null], "−3〜+19 dB"],
  ])("signal levels %j read %s", (levels, text) => expect(signalRange(levels as (number | null)[])).toBe(text));
});

describe("IQ button", () => {
  const rec = (recording: boolean, path: string | null = "/o/iq/r1_120000.cu8") => ({ recording, path, bytes: 2_450_000, startedAt: 1000 });
  it.each([
    ["manual, waiting", rec(false), true, "running", "開始待ち…", "録音の開始を待っている。押すと取り消す", false],
    ["manual, recording", rec(true), true, "running", "■ 停止 12s 2.5MB", "IQ を録音中: r1_120000.cu8。押すと止める", false],
    ["auto, recording", rec(true, null), false, "running", "自動 12s 2.5MB", "音声に合わせて IQ を自動で録音中。押すと音声が途切れても録音を続ける", false],
    ["idle with a previous file", rec(false), false, "running", "● IQ 録音", "IQ（cu8）を出力先の iq フォルダに録音する。前回: r1_120000.cu8", false],
    ["idle, never", undefined, false, "running", "● IQ 録音", "IQ（cu8）を出力先の iq フォルダに録音する", false],
    ["stopped receiver", undefined, false, "idle", "● IQ 録音", "受信中の無線機だけ録音できます", true],
    ["reconnecting, not manual", rec(true), false, "reconnecting", "自動 12s 2.5MB", "再接続中は録音を始められません", true],
    ["reconnecting, manual", rec(true), true, "reconnecting", "■ 停止 12s 2.5MB", "IQ を録音中: r1_120000.cu8。押すと止める", false],
  ])("%s", (_, r, manual, state, text, title, disabled) => {
    expect(iqButtonLook(r, manual, state, 13_500)).toEqual({ text, title, disabled, className: expect.any(String) });
  });

  it("asks to keep recording when pressed while recording by voice, and ticks once a second", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(100_000);
    const h = installTransport({ setIqRecording: async () => {} });
    load();
    status("running");
    appStore.getState().onEvents([{ type: "iq_recording", radio_id: "r1", recording: true, trigger: "voice", path: "/o/iq/a.cu8", bytes: 0, dropped_chunks: 3 }]);
    render(<RadiosList />);
    const button = screen.getByRole("button", { name: "自動 0s 0.0MB" });
    expect(screen.getByText("欠け")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(2000));
    expect(button).toHaveTextContent("自動 2s 0.0MB");
    fireEvent.click(button);
    await act(settle);
    expect(h.t.setIqRecording).toHaveBeenCalledWith("r1", true);
    expect(appStore.getState().iqManual.r1).toBe(true);
    expect(screen.getByRole("button", { name: "■ 停止 2s 0.0MB" })).toBeInTheDocument();
  });

  it("shows a refused press as a toast and leaves the wish as it was", async () => {
    installTransport({ setIqRecording: async () => Promise.reject(new Error("ディスクがいっぱい")) });
    load();
    status("running");
    render(<RadiosList />);
    fireEvent.click(screen.getByRole("button", { name: "● IQ 録音" }));
    await act(settle);
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual(["IQ 録音に失敗: ディスクがいっぱい"]);
    expect(appStore.getState().iqManual.r1).toBeUndefined();
  });
});

describe("receiver list", () => {
  it("shows a dash with no status, and the figures with their hints when running", () => {
    installTransport();
    load();
    const { rerender } = render(<RadiosList now={10_000} />);
    expect(within(screen.getByTestId("radio-r1")).getByText("—")).toBeInTheDocument();
    status("running", { queue_fill: 0.55, dropped: 0, overflow: 2 });
    liveStats.quality({ radio_id: "r1", channels: [{ ch: "d1", expected: 0, verified: 0, frames: 0, sync_full: 0 }] }, 9000);
    rerender(<RadiosList now={10_000} />);
    const figures = screen.getByTestId("figures-r1");
    expect(figures).toHaveTextContent("同期率—·信号—·キュー55%落ち0overflow2");
    expect(within(figures).getByText("55%")).toHaveClass("text-amber-400");
    liveStats.quality({ radio_id: "r1", channels: [{ ch: "d1", expected: 100, verified: 95, frames: 100, sync_full: 100 }] }, 10_000);
    rerender(<RadiosList now={10_000} />);
    expect(within(figures).getByText("95%")).toHaveClass("text-green-400");
    expect(figures).toHaveTextContent(/^復号率95%/);
    expect(screen.getByText("D 158.125")).toHaveClass("text-amber-300");
  });

  it("offers 再接続 for a receiver in error and toasts its failure", async () => {
    const h = installTransport({ restartRadio: async () => Promise.reject("だめ") });
    load();
    status("error");
    render(<RadiosList />);
    expect(screen.getByText("切断")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "再接続" }));
    await act(settle);
    expect(h.t.restartRadio).toHaveBeenCalledWith("r1");
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual(["再接続に失敗: だめ"]);
  });

  it("shows the process's CPU share per core with the whole figure in the hint", () => {
    installTransport();
    load();
    appStore.getState().onEvents([{ type: "process_stats", cpu_percent: 150, cores: 8 }]);
    render(<RadiosList />);
    expect(screen.getByText("CPU").parentElement).toHaveTextContent("CPU 19%");
    fireEvent.focus(screen.getByText("CPU"));
    expect(screen.getByRole("tooltip")).toHaveTextContent("このアプリの CPU 使用率（端末の全 8 コアに対する割合）。1 コアを 100% とすると 150%");
  });
});

describe("playback control", () => {
  const pb = (over: Partial<PlaybackState> = {}): PlaybackState => ({
    pos: 2_048_000 * 65,
    total: 2_048_000 * 3700,
    sample_rate: 2_048_000,
    speed: 1,
    paused: false,
    ended: false,
    started_utc: null,
    ...over,
  });

  it.each([
    [{}, "一時停止", "pause"],
    [{ paused: true }, "再生", "resume"],
    [{ ended: true }, "先頭から再生", "resume"],
  ])("with %j the button reads %s and sends %s", async (over, text, type) => {
    const h = installTransport({ cu8Control: async () => {} });
    render(<PlaybackControl radioId="r1" playback={pb(over)} />);
    fireEvent.click(screen.getByRole("button", { name: text }));
    await act(settle);
    expect(h.t.cu8Control).toHaveBeenCalledWith("r1", { type });
  });

  it("seeks on release only, and sends the chosen speed", async () => {
    const h = installTransport({ cu8Control: async () => {} });
    render(<PlaybackControl radioId="r1" playback={pb()} />);
    expect(screen.getByText("1:05 / 1:01:40")).toBeInTheDocument();
    const slider = screen.getByRole("slider", { name: "離した位置から読み直す。前後の数秒は読めないことがある" });
    fireEvent.change(slider, { target: { value: "120" } });
    expect(screen.getByText("2:00 / 1:01:40")).toBeInTheDocument();
    expect(h.t.cu8Control).not.toHaveBeenCalled();
    fireEvent.pointerUp(slider);
    fireEvent.change(screen.getByRole("combobox", { name: "再生の速さ。最速でも取りこぼさず、キューの割合が上がるだけ" }), { target: { value: "0" } });
    await act(settle);
    expect(h.t.cu8Control).toHaveBeenNthCalledWith(1, "r1", { type: "seek", samples: 120 * 2_048_000 });
    expect(h.t.cu8Control).toHaveBeenNthCalledWith(2, "r1", { type: "speed", speed: 0 });
  });

  it("shows the recording's clock at the position when its start is known", () => {
    installTransport();
    const start = new Date(2024, 4, 1, 7, 2, 4).toISOString();
    render(<PlaybackControl radioId="r1" playback={pb({ started_utc: start })} />);
    expect(screen.getByTitle("録音した時刻")).toHaveTextContent("2024-05-01 07:03:09");
    render(<PlaybackControl radioId="r2" playback={pb({ started_utc: "不明", pos: 0, sample_rate: 0, total: 10 })} />);
    expect(screen.getByTitle("録音した時刻が分からないので、先頭からの経過")).toHaveTextContent("0:00");
  });

  it("toasts a refused command", async () => {
    installTransport({ cu8Control: async () => Promise.reject("再生中ではありません") });
    render(<PlaybackControl radioId="r1" playback={pb()} />);
    fireEvent.click(screen.getByRole("button", { name: "一時停止" }));
    await act(settle);
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual(["再生の操作に失敗: 再生中ではありません"]);
  });
});
