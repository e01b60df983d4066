import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ConnectionBanner } from "./ConnectionBanner";
import { ToastList } from "../components/ToastList";
import { connectionStore, type AppConfig } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { defaultConfig } from "../stores/defaultConfig";
import { installTransport, settle } from "../testing/fakeTransport";
import { autoCollapsed, Toolbar } from "./Toolbar";
import { localPrefs } from "../stores/localPrefs";

const config = { ...defaultConfig, radios: [{ id: "r1", label: "試験受信機", monitored: [] }] } as AppConfig;

function Bar() {
  return (
    <>
      <Toolbar />
      <ToastList />
    </>
  );
}

function running(id: string, state = "running") {
  appStore.getState().onEvents([{ type: "radio_status", radio_id: id, state: { state }, queue_fill: 0, dropped: 0, overflow: 0 }]);
}

describe("toolbar start and stop", () => {
  it("keeps start disabled until the configuration has been loaded", async () => {
    const h = installTransport();
    render(<Bar />);
    const start = screen.getByRole("button", { name: "▶ 開始" });
    expect(start).toBeDisabled();
    fireEvent.click(start);
    await act(settle);
    expect(h.t.applyConfig).not.toHaveBeenCalled();
    act(() => appStore.getState().setConfig(config));
    expect(screen.getByRole("button", { name: "▶ 開始" })).toBeEnabled();
  });

  it("applies the current configuration and shows a refusal as a toast", async () => {
    const h = installTransport({
      applyConfig: async () =>
        Promise.reject([{ code: "unknown_preset", radio: "r1", message: "無線機 r1: プリセットが選ばれていないか、見つからない" }]),
    });
    appStore.getState().setConfig(config);
    render(<Bar />);
    fireEvent.click(screen.getByRole("button", { name: "▶ 開始" }));
    await act(settle);
    expect(h.t.applyConfig).toHaveBeenCalledWith(config);
    const toast = screen.getByRole("button", { name: "設定の反映に失敗: 無線機 r1: プリセットが選ばれていないか、見つからない" });
    fireEvent.click(toast);
    expect(screen.queryByText(/設定の反映に失敗/)).toBeNull();
  });

  it.each([
    ["running", "受信中", "■ 停止"],
    ["reconnecting", "再接続中", "■ 停止"],
    ["idle", "停止", "▶ 開始"],
    ["error", "停止", "▶ 開始"],
  ])("a receiver %s reads %s with %s", (state, text, button) => {
    installTransport();
    render(<Bar />);
    act(() => running("r1", state));
    expect(screen.getByRole("toolbar")).toHaveTextContent(text);
    expect(screen.getByRole("button", { name: button })).toBeInTheDocument();
  });

  it("stops every receiver and says so when that fails", async () => {
    const h = installTransport({ stopAll: async () => Promise.reject(new Error("サーバーに接続できません")) });
    render(<Bar />);
    act(() => running("r1"));
    fireEvent.click(screen.getByRole("button", { name: "■ 停止" }));
    await act(settle);
    expect(h.t.stopAll).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "停止に失敗: サーバーに接続できません" })).toBeInTheDocument();
  });
});

describe("connection banner", () => {
  it("stands while the server is unreachable", () => {
    render(<ConnectionBanner />);
    expect(screen.queryByRole("status")).toBeNull();
    act(() => connectionStore.setState({ connected: false }));
    expect(screen.getByRole("status")).toHaveTextContent("サーバーに接続できません。つなぎ直しています…");
    act(() => connectionStore.setState({ connected: true }));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("signed-out banner", () => {
  it("replaces the reconnect banner and says how to sign in again", () => {
    render(<ConnectionBanner />);
    act(() => connectionStore.setState({ connected: false, signedOut: true }));
    expect(screen.getByRole("alert")).toHaveTextContent("ページを再読み込みして、ログインし直してください");
    expect(screen.queryByText("サーバーに接続できません。つなぎ直しています…")).toBeNull();
  });
});

describe("toolbar display switches and shape", () => {
  function setWindow(width: number, height: number) {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
    Object.defineProperty(window, "innerHeight", { configurable: true, value: height });
    window.dispatchEvent(new Event("resize"));
  }

  it("shows a display change at once, saves the whole configuration, and shows the saved state when saving fails", async () => {
    // The program's own "save" error already carries the prefix: the toast shows it once.
    const refusal = [{ code: "save", message: "設定の保存に失敗: 一時ファイルを作れません" }];
    let refuse = true;
    const h = installTransport({ saveConfig: async () => (refuse ? Promise.reject(refusal) : undefined) });
    appStore.getState().setConfig(config);
    setWindow(1280, 800);
    render(<Bar />);
    const box = screen.getByRole("checkbox", { name: "生フレームの列" });
    expect(box).toBeChecked();
    fireEvent.click(box);
    expect(appStore.getState().config.display.show_frames).toBe(false);
    await act(settle);
    expect(h.t.saveConfig).toHaveBeenCalledWith({ ...config, display: { ...config.display, show_frames: false } });
    expect(screen.getByRole("button", { name: "設定の保存に失敗: 一時ファイルを作れません" })).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: "生フレームの列" })).toBeChecked();
    fireEvent.change(screen.getByRole("combobox", { name: "ログの列:" }), { target: { value: "merged" } });
    await act(settle);
    expect(screen.getByRole("combobox", { name: "ログの列:" })).toHaveValue("split");
    expect(appStore.getState().config.display).toEqual(config.display);
    refuse = false;
    fireEvent.change(screen.getByRole("combobox", { name: "ログの列:" }), { target: { value: "merged" } });
    await act(settle);
    expect(appStore.getState().config.display).toMatchObject({ frame_columns: "merged", show_frames: true });
  });

  it("collapses on narrow windows unless chosen, and the toggle stores the opposite", () => {
    installTransport();
    localStorage.clear();
    localPrefs.getState().reload();
    setWindow(600, 800);
    render(<Bar />);
    expect(screen.getByRole("button", { name: "ツールバーを広げる" })).toHaveTextContent("▾");
    expect(screen.queryByRole("button", { name: "⚙ 設定" })).toBeNull();
    expect(screen.getByRole("img", { name: "停止" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "ツールバーを広げる" }));
    expect(localStorage.getItem("orvek.toolbar.collapsed")).toBe("0");
    expect(screen.getByRole("button", { name: "ツールバーを畳む" })).toHaveTextContent("▴");
    expect(screen.getByRole("button", { name: "⚙ 設定" })).toHaveAttribute("title", "設定を開く");
    expect(screen.getByRole("button", { name: "欄 ▾" })).toBeDisabled();
    localStorage.clear();
    act(() => localPrefs.getState().reload());
    act(() => setWindow(1280, 800));
    expect(screen.getByRole("button", { name: "ツールバーを畳む" })).toBeInTheDocument();
  });

  it.each([
    [{ width: 639, height: 900 }, false, true],
    [{ width: 640, height: 900 }, false, false],
    [{ width: 844, height: 390 }, false, false],
    [{ width: 844, height: 390 }, true, true],
    [{ width: 450, height: 450 }, true, true],
    [{ width: 800, height: 499 }, true, true],
    [{ width: 800, height: 500 }, true, false],
  ])("window %o, coarse %s: collapsed %s", (size, coarse, collapsed) => {
    expect(autoCollapsed(size, coarse)).toBe(collapsed);
  });

  it("shows the recording state with its folder", () => {
    installTransport();
    setWindow(1280, 800);
    appStore.getState().setConfig({ ...config, output: { ...config.output, dir: "/srv/log", write_events: true } });
    render(<Bar />);
    expect(screen.getByRole("toolbar")).toHaveTextContent("記録 ON");
  });
});
