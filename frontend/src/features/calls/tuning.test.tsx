import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callPlayer } from "../../lib/callPlayer";
import { appStore } from "../../stores/appStore";
import { defaultTuning, SAVE_DELAY_MS, tuningStore } from "../../stores/tuning";
import { installTransport, settle } from "../../testing/fakeTransport";
import { CallsPanel } from "./CallsPanel";
import { callDays, clockTime, minutesSeconds, sortCalls, trainNosText, type CallEntry } from "./callList";
import { callOptionText, dbText, TuningDialog } from "./TuningDialog";

const files = [
  { name: "2026-02-04/v1_0900.wav", kind: "wav", business_day: "2026-02-04", replay: false },
  { name: "replay/2026-02-05/v1_1000.wav", kind: "wav", business_day: "2026-02-05", replay: true },
  { name: "2026-02-05/v1_1100.wav", kind: "wav", business_day: "2026-02-05", replay: false },
  { name: "2026-02-05/frames.jsonl", kind: "frames", business_day: "2026-02-06", replay: false },
];
const calls: (CallEntry & Record<string, unknown>)[] = [
  { name: "2026-02-05/v1_1100.wav", channel: "v1", started_at: "2026-02-05T11:00:05+09:00", duration_sec: 65.4, train_nos: ["1234M", "567"] },
  { name: "2026-02-05/v1_1200.wav", channel: "v2", started_at: "2026-02-05T12:00:00+09:00", duration_sec: 3, train_nos: [] },
];

describe("call list texts", () => {
  it("offers a live and a replay day of the same date as two choices, live first, newest day first", () => {
    expect(callDays(files).map((d) => d.label)).toEqual(["2026-02-05", "2026-02-05（再生）", "2026-02-04"]);
  });

  it("sorts calls newest first with unparsable times last", () => {
    const c = (started_at: string) => ({ ...calls[0]!, name: started_at, started_at });
    expect(sortCalls([c("x"), c("2026-02-05T10:00:00Z"), c("2026-02-05T12:00:00Z")]).map((x) => x.started_at)).toEqual([
      "2026-02-05T12:00:00Z",
      "2026-02-05T10:00:00Z",
      "x",
    ]);
  });

  it.each([
    [0, "0:00"],
    [59.4, "0:59"],
    [59.5, "1:00"],
    [65.4, "1:05"],
    [3600, "60:00"],
  ])("minutesSeconds(%d) is %s", (s, text) => expect(minutesSeconds(s)).toBe(text));

  it("formats clock times, train numbers and levels", () => {
    const t = new Date(2026, 1, 5, 9, 3, 7);
    expect(clockTime(t.toISOString())).toBe("09:03:07");
    expect(clockTime("いつか")).toBe("いつか");
    expect(trainNosText(["1234M", "567"])).toBe("1234M、567");
    expect([dbText(null), dbText(5.4), dbText(-0.4), dbText(-12.6), dbText(0)]).toEqual(["—", "+5 dB", "0 dB", "-13 dB", "0 dB"]);
    const opt = callOptionText({ ...calls[1]!, started_at: t.toISOString() });
    expect(opt).toBe("09:03:07\u3000v2\u30000:03");
  });
});

function transport() {
  return installTransport({
    listOutputFiles: async () => files,
    listCalls: async () => calls,
    getVoiceTuning: async () => ({ ...defaultTuning, auto: false, gate_dbfs: -50 }),
    setVoiceTuning: async () => {},
    clearChannelGains: async () => {},
    readWav: () => new Promise(() => {}),
  });
}

beforeEach(() => {
  tuningStore.setState({ params: defaultTuning, loaded: false, error: null });
  callPlayer.stop();
});
afterEach(() => vi.restoreAllMocks());

async function openDialog() {
  const h = transport();
  const onClose = vi.fn();
  render(<TuningDialog onClose={onClose} />);
  await act(settle);
  return { ...h, onClose, dialog: screen.getByRole("dialog", { name: "音質調整" }) };
}

describe("voice tuning dialog", () => {
  // The store outlives a test: a save still waiting for its delay would land in the next test and clear that
  // test's error. Timers fire in the order they fall due, so a wait past the delay lets it go first.
  afterEach(async () => {
    await act(() => new Promise((r) => setTimeout(r, SAVE_DELAY_MS + 1)));
    await act(settle);
  });
  it("opens focused with the newest call of the newest day loaded, and closes on Escape", async () => {
    const { dialog, onClose } = await openDialog();
    expect(dialog).toHaveFocus();
    expect(within(dialog).getByRole("combobox", { name: "営業日" })).toHaveValue("2026-02-05|");
    const call = within(dialog).getByRole("combobox", { name: "通話" });
    expect(call).toHaveValue("2026-02-05/v1_1200.wav");
    expect(callPlayer.getState().name).toBe("2026-02-05/v1_1200.wav");
    expect(screen.getByText(/出力先: ブラウザの出力/)).toBeInTheDocument();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("choosing another call while playing plays it at once; choosing a day stops the player", async () => {
    const { dialog } = await openDialog();
    callPlayer.play();
    expect(callPlayer.getState().playing).toBe(true);
    const play = vi.spyOn(callPlayer, "play");
    fireEvent.change(within(dialog).getByRole("combobox", { name: "通話" }), { target: { value: "2026-02-05/v1_1100.wav" } });
    expect(callPlayer.getState()).toMatchObject({ name: "2026-02-05/v1_1100.wav", playing: true });
    expect(play).toHaveBeenCalledTimes(1);
    const stop = vi.spyOn(callPlayer, "stop");
    fireEvent.change(within(dialog).getByRole("combobox", { name: "営業日" }), { target: { value: "2026-02-04|" } });
    expect(stop).toHaveBeenCalled();
  });

  it("Space toggles outside text fields, ignores repeats and swallows its release", async () => {
    const { dialog } = await openDialog();
    const toggle = vi.spyOn(callPlayer, "toggle");
    const seen = vi.fn();
    document.addEventListener("keyup", seen);
    fireEvent.keyDown(dialog, { key: " " });
    fireEvent.keyDown(dialog, { key: " ", repeat: true });
    fireEvent.keyUp(dialog, { key: " " });
    expect(toggle).toHaveBeenCalledTimes(1);
    expect(seen).not.toHaveBeenCalled();
    fireEvent.keyDown(dialog, { key: " ", ctrlKey: true });
    const slider = within(dialog).getByRole("slider", { name: "ノイズ除去" });
    slider.focus();
    fireEvent.keyDown(slider, { key: " " });
    expect(toggle).toHaveBeenCalledTimes(2);
    // a text field of the dialog (the focus cannot leave it)
    const text = document.createElement("input");
    dialog.append(text);
    text.focus();
    fireEvent.keyDown(text, { key: " " });
    expect(toggle).toHaveBeenCalledTimes(2);
    text.remove();
    document.removeEventListener("keyup", seen);
  });

  it("holding compare turns bypass on until release, leaving or the window losing focus", async () => {
    const { dialog } = await openDialog();
    const cmp = within(dialog).getByRole("button", { name: "原音と比べる" });
    fireEvent.pointerDown(cmp);
    expect(callPlayer.getState().bypass).toBe(true);
    expect(cmp).toHaveAttribute("aria-pressed", "true");
    fireEvent.pointerUp(cmp);
    expect(callPlayer.getState().bypass).toBe(false);
    fireEvent.keyDown(cmp, { key: "Enter" });
    expect(callPlayer.getState().bypass).toBe(true);
    fireEvent.keyUp(cmp, { key: "Enter" });
    expect(callPlayer.getState().bypass).toBe(false);
    fireEvent.pointerDown(cmp);
    fireEvent.blur(window);
    expect(callPlayer.getState().bypass).toBe(false);
  });

  it("the cut filters store their off values at the slider ends", async () => {
    const { dialog, t } = await openDialog();
    const low = within(dialog).getByRole("slider", { name: "低音カット" });
    const high = within(dialog).getByRole("slider", { name: "高音カット" });
    fireEvent.change(low, { target: { value: "90" } });
    fireEvent.change(high, { target: { value: "3900" } });
    expect(tuningStore.getState().params).toMatchObject({ low_cut_hz: 0, high_cut_hz: 4000 });
    expect(low).toHaveValue("90");
    expect(low.parentElement).toHaveTextContent("オフ");
    expect(high.parentElement).toHaveTextContent("オフ");
    fireEvent.change(low, { target: { value: "150" } });
    expect(low.parentElement).toHaveTextContent("150 Hz");
    await vi.waitFor(() => expect(t.setVoiceTuning).toHaveBeenCalledWith(expect.objectContaining({ low_cut_hz: 150, high_cut_hz: 4000 })));
    expect(t.setVoiceTuning).toHaveBeenCalledTimes(1);
  });

  it("shows the automatic-gain defaults and disables them in auto mode", async () => {
    const { dialog } = await openDialog();
    const gate = within(dialog).getByRole("slider", { name: "声と判定する下限" });
    expect(gate).toHaveValue("-50");
    expect(gate).toBeEnabled();
    expect(within(dialog).getByRole("switch", { name: "AGC" })).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("switch", { name: "オートモード" }));
    expect(gate).toHaveValue("-55");
    expect(gate).toBeDisabled();
    expect(within(dialog).queryByRole("switch", { name: "AGC" })).toBeNull();
    expect(within(dialog).getByRole("slider", { name: "ノイズ除去" })).toBeEnabled();
  });

  it("forgetting the learned gains confirms only when it worked", async () => {
    const { dialog, t } = await openDialog();
    const forget = within(dialog).getByRole("button", { name: "波ごとの記憶を消す" });
    fireEvent.click(forget);
    await act(settle);
    expect(within(dialog).getByText("消しました")).toBeInTheDocument();
    vi.mocked(t.clearChannelGains).mockRejectedValueOnce(new Error("書けません"));
    fireEvent.click(forget);
    await act(settle);
    expect(within(dialog).queryByText("消しました")).toBeNull();
    expect(within(dialog).getByText("設定を読み書きできませんでした: 書けません")).toBeInTheDocument();
  });

  it("shows why no days are listed", async () => {
    installTransport({ listOutputFiles: async () => Promise.reject(new Error("届きません")), getVoiceTuning: async () => defaultTuning });
    render(<TuningDialog onClose={() => {}} />);
    await act(settle);
    expect(screen.getByText("一覧を読めませんでした: 届きません")).toBeInTheDocument();
    expect(screen.getByRole("combobox", { name: "通話" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "▶ 再生" })).toBeDisabled();
  });
});

describe("call history panel", () => {
  it("lists the day's calls and plays the one pressed with a progress bar", async () => {
    transport();
    render(<CallsPanel />);
    await act(settle);
    const day = screen.getByRole("combobox", { name: "営業日" });
    expect(within(day).getAllByRole("option").map((o) => o.textContent)).toEqual(["2026-02-05", "2026-02-05（再生）", "2026-02-04"]);
    const rows = screen.getAllByRole("button", { pressed: false });
    const row = rows.find((b) => b.textContent?.includes("1234M、567"))!;
    expect(row).toHaveTextContent("v1");
    expect(row).toHaveTextContent("1:05");
    const play = vi.spyOn(callPlayer, "play");
    fireEvent.click(row);
    expect(play).toHaveBeenCalled();
    expect(callPlayer.getState()).toMatchObject({ name: "2026-02-05/v1_1100.wav", loop: false });
    expect(row).toHaveAttribute("aria-pressed", "true");
    expect(within(row).getByRole("progressbar", { name: "再生の進み" })).toHaveAttribute("aria-valuenow", "0");
  });

  it("a call that cannot be played shows a toast, and choosing another day stops it", async () => {
    const h = transport();
    vi.mocked(h.t.readWav).mockRejectedValueOnce(new Error("このファイルは読めません"));
    render(<CallsPanel />);
    await act(settle);
    fireEvent.click(screen.getAllByRole("button", { pressed: false }).find((b) => b.textContent?.includes("v1"))!);
    await act(settle);
    expect(appStore.getState().toasts.map((t) => t.text)).toContain("通話を再生できませんでした: このファイルは読めません");
    fireEvent.change(screen.getByRole("combobox", { name: "営業日" }), { target: { value: "2026-02-04|" } });
    expect(callPlayer.getState().name).toBeNull();
  });

  it("shows that a day has no calls, and a list failure beside the selector", async () => {
    const h = installTransport({ listOutputFiles: async () => files, listCalls: async () => [] });
    render(<CallsPanel />);
    await act(settle);
    expect(screen.getByText("この日の通話はありません")).toBeInTheDocument();
    vi.mocked(h.t.listCalls).mockRejectedValueOnce(new Error("読めません"));
    fireEvent.click(screen.getByRole("button", { name: "更新" }));
    await act(settle);
    expect(screen.getByText("読めませんでした: 読めません")).toBeInTheDocument();
    expect(h.t.listOutputFiles).toHaveBeenCalledTimes(2);
    fireEvent.change(screen.getByRole("combobox", { name: "営業日" }), { target: { value: "2026-02-05|replay" } });
    await act(settle);
    expect(h.t.listCalls).toHaveBeenLastCalledWith("2026-02-05", true);
  });
});
