import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { audioEngine, audioKeys, onAudioEvent, setMasterMuted, setMasterVolume, setTrackPrefs } from "../lib/audio";
import type { AppConfig, Preset } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { defaultConfig } from "../stores/defaultConfig";
import { fakeFactory } from "../testing/fakeAudio";
import { installTransport, settle } from "../testing/fakeTransport";
import { installAudioToolbar } from "./audioToolbar";
import { AudioControls } from "../components/AudioControls";
import { MuteBanner } from "../components/MuteBanner";
import { Toolbar } from "./Toolbar";

const preset: Preset = {
  id: "p",
  label: "P",
  center_hz: 158e6,
  channels: [
    { id: "d1", name: "下り データ", freq_hz: 1, direction: "down", kind: "data", group: "サンプル" },
    { id: "v1", name: "下り 音声", freq_hz: 2, direction: "down", kind: "voice", group: "サンプル" },
    { id: "v2", name: "上り 音声", freq_hz: 3, direction: "up", kind: "voice", group: "北" },
    { id: "c1", name: "共通", freq_hz: 4, direction: "down", kind: "common", group: "サンプル" },
    { id: "c2", name: "共通 上り", freq_hz: 5, direction: "up", kind: "common", group: "サンプル" },
  ],
};

function configure(radios: AppConfig["radios"]) {
  act(() => {
    appStore.getState().setPresets([preset]);
    appStore.getState().setConfig({ ...defaultConfig, radios } as AppConfig);
  });
}

const tracks = ["v1", "v2", "c1", "c2", "d1", "zz"];

let f: ReturnType<typeof fakeFactory>;
beforeEach(() => {
  f = fakeFactory();
  audioEngine.stop();
  audioEngine.ctxFactory = f.factory;
});
afterEach(() => {
  act(() => {
    setMasterMuted(false);
    setMasterVolume(1);
    for (const t of tracks) setTrackPrefs(t, { muted: false, volume: 1, pan: "both" });
  });
  localStorage.clear();
});

const heardBlock = (radio: string, ch: string) => act(() => onAudioEvent({ radio_id: radio, channel_id: ch, pcm: [1, 2] }));

describe("master controls and the banner", () => {
  it("mutes all, stores it, shows the banner and lifts it from the banner", () => {
    render(
      <>
        <AudioControls />
        <MuteBanner />
      </>,
    );
    expect(screen.queryByText("全体がミュート中です。解除するまで聞こえません。")).toBeNull();
    fireEvent.click(screen.getByTitle("ミュート"));
    expect(screen.getByTitle("ミュート中（クリックで解除）")).toHaveTextContent("🔇");
    expect(localStorage.getItem(audioKeys.muted)).toBe("1");
    expect(audioEngine.muted).toBe(true);
    // The click unlocked the page's sound.
    expect(f.made).toHaveLength(1);
    fireEvent.click(within(screen.getByRole("status")).getByRole("button", { name: "解除" }));
    expect(screen.getByTitle("ミュート")).toHaveTextContent("🔊");
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("sets the master volume from its slider", () => {
    render(<AudioControls />);
    fireEvent.change(screen.getByRole("slider", { name: "音量" }), { target: { value: "0.25" } });
    expect(audioEngine.volume).toBe(0.25);
    expect(localStorage.getItem(audioKeys.volume)).toBe("0.25");
  });
});

describe("heard channels", () => {
  it("names each heard channel by receiver and group, marks placement and mutes it on a click", () => {
    configure([
      { id: "r1", label: "試験受信機", preset: "p", monitored: ["v1", "v2"] },
      { id: "r2", label: "", preset: "p", monitored: [] },
    ]);
    render(<AudioControls />);
    expect(screen.getByText("音声なし")).toBeInTheDocument();
    act(() => setTrackPrefs("v2", { pan: "left" }));
    heardBlock("r1", "v1");
    heardBlock("r1", "v2");
    heardBlock("r2", "c1");
    heardBlock("r1", "zz");
    const chips = screen.getAllByRole("button", { name: /（クリックでミュートを切り替え）|サンプル|北|zz/ }).filter((b) => b.hasAttribute("aria-pressed"));
    expect(chips.map((c) => c.textContent)).toEqual(["サンプル↓", "試験受信機 サンプル↓", "試験受信機 北↑L", "zz"]);
    // Read whole, the blank between label and group too, although the label stands in a box of its own.
    for (const name of ["サンプル↓", "試験受信機 サンプル↓", "試験受信機 北↑L", "zz"]) expect(screen.getByRole("button", { name })).toBeInTheDocument();
    expect(chips.map((c) => c.title)).toEqual([
      "共通（クリックでミュートを切り替え）",
      "下り 音声（クリックでミュートを切り替え）",
      "上り 音声（クリックでミュートを切り替え）",
      "zz（クリックでミュートを切り替え）",
    ]);
    expect(screen.getByTitle("左だけで鳴らしています")).toHaveTextContent("L");
    const v1 = chips[1];
    expect(v1).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(v1);
    expect(screen.getByTitle("下り 音声（クリックでミュートを切り替え）")).toHaveAttribute("aria-pressed", "false");
    expect(screen.getByTitle("下り 音声（クリックでミュートを切り替え）")).toHaveClass("line-through");
    expect(audioEngine.prefs.get("v1")?.muted).toBe(true);
  });

  it("shows no heard channels and no per-channel button in the compact form unless asked", () => {
    configure([{ id: "r1", label: "A", preset: "p", monitored: ["v1"] }]);
    heardBlock("r1", "v1");
    const { rerender } = render(<AudioControls compact />);
    expect(screen.queryByText("A サンプル↓")).toBeNull();
    expect(screen.queryByText("音声なし")).toBeNull();
    expect(screen.queryByTitle("波ごとのミュート・音量・左右")).toBeNull();
    rerender(<AudioControls compact perWave />);
    expect(screen.getByTitle("波ごとのミュート・音量・左右")).toHaveTextContent("波ごと ▾");
  });
});

describe("the per-channel popover", () => {
  it("lists the monitored voice channels with mute, volume and placement", () => {
    configure([
      { id: "r1", label: "A", preset: "p", monitored: ["d1", "v1", "c1", "c2"] },
      { id: "r2", label: "B", preset: "p", monitored: ["v2"] },
    ]);
    render(<AudioControls />);
    fireEvent.click(screen.getByTitle("波ごとのミュート・音量・左右"));
    const pop = screen.getByRole("dialog", { name: "波ごとのミュート・音量・左右" });
    expect(within(pop).getAllByRole("checkbox").map((c) => c.getAttribute("aria-label"))).toEqual([
      "下り 音声 をミュート",
      "上り 音声 をミュート",
      "共通 をミュート",
    ]);
    fireEvent.click(within(pop).getByRole("checkbox", { name: "共通 をミュート" }));
    expect(audioEngine.prefs.get("c1")?.muted).toBe(true);
    expect(within(pop).getByText("共通")).toHaveClass("line-through");
    fireEvent.change(within(pop).getByRole("slider", { name: "上り 音声 の音量" }), { target: { value: "0.4" } });
    expect(audioEngine.prefs.get("v2")?.volume).toBe(0.4);
    const placement = within(pop).getByRole("group", { name: "下り 音声 の左右" });
    expect(within(placement).getByRole("button", { name: "両方" })).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(within(placement).getByRole("button", { name: "右" }));
    expect(within(placement).getByRole("button", { name: "右" })).toHaveAttribute("aria-pressed", "true");
    expect(within(placement).getByRole("button", { name: "両方" })).toHaveAttribute("aria-pressed", "false");
    expect(JSON.parse(localStorage.getItem(audioKeys.tracks)!).v1).toEqual({ muted: false, volume: 1, pan: "right" });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("says so when no voice channel is monitored", () => {
    configure([{ id: "r1", label: "A", preset: "p", monitored: ["d1", "c2"] }]);
    render(<AudioControls />);
    fireEvent.click(screen.getByTitle("波ごとのミュート・音量・左右"));
    expect(screen.getByText("監視中の音声の波がありません")).toBeInTheDocument();
  });
});

describe("in the toolbar", () => {
  it("start unlocks the sound before applying; stop ends live playback once stop_all succeeded", async () => {
    installAudioToolbar();
    const h = installTransport();
    configure([{ id: "r1", label: "A", preset: "p", monitored: ["v1"] }]);
    render(<Toolbar />);
    fireEvent.click(screen.getByRole("button", { name: "▶ 開始" }));
    await act(settle);
    expect(f.made).toHaveLength(1);
    expect(h.t.applyConfig).toHaveBeenCalled();
    heardBlock("r1", "v1");
    act(() =>
      appStore.getState().onEvents([{ type: "radio_status", radio_id: "r1", state: { state: "running" }, queue_fill: 0, dropped: 0, overflow: 0 }]),
    );
    expect(screen.getByRole("button", { name: "A サンプル↓" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "■ 停止" }));
    await act(settle);
    expect(h.t.stopAll).toHaveBeenCalled();
    expect(f.made[0].closed).toBe(true);
  });
});
