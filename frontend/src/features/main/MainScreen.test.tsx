import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ConnectionBanner } from "../../app/ConnectionBanner";
import { connectionStore, type AppConfig } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { installTransport, settle } from "../../testing/fakeTransport";
import { MainScreen } from "./MainScreen";

const config = { ...defaultConfig, radios: [{ id: "r1", label: "試験受信機", monitored: [] }] } as AppConfig;

function running(id: string, state = "running") {
  appStore.getState().onEvents([{ type: "radio_status", radio_id: id, state: { state }, queue_fill: 0, dropped: 0, overflow: 0 }]);
}

describe("toolbar start and stop", () => {
  it("keeps start disabled until the configuration has been loaded", async () => {
    const h = installTransport();
    render(<MainScreen />);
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
    render(<MainScreen />);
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
    render(<MainScreen />);
    act(() => running("r1", state));
    expect(screen.getByRole("toolbar")).toHaveTextContent(text);
    expect(screen.getByRole("button", { name: button })).toBeInTheDocument();
  });

  it("stops every receiver and says so when that fails", async () => {
    const h = installTransport({ stopAll: async () => Promise.reject(new Error("サーバーに接続できません")) });
    render(<MainScreen />);
    act(() => running("r1"));
    fireEvent.click(screen.getByRole("button", { name: "■ 停止" }));
    await act(settle);
    expect(h.t.stopAll).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "停止に失敗: サーバーに接続できません" })).toBeInTheDocument();
  });
});

describe("main screen column", () => {
  it("shows a line per receiver and counts per channel", () => {
    installTransport();
    appStore.getState().setConfig(config);
    render(<MainScreen />);
    act(() => {
      running("r1");
      appStore.getState().onEvents([
        { type: "frame", channel_id: "d1", rec: { ts: "t", radio: "r1", ch: "d1", dir: "down", kind: "data" } },
        { type: "data", channel_id: "d1", rec: { ts: "t", radio: "r1", ch: "d1", dir: "down", kind: "clock", summary: "" } },
        { type: "frame", channel_id: "d1", rec: { ts: "t", radio: "r1", ch: "d1", dir: "down", kind: "data" } },
      ]);
    });
    expect(screen.getByRole("list", { name: "受信機" })).toHaveTextContent("試験受信機running");
    const row = screen.getByTestId("count-d1");
    expect(row).toHaveTextContent("d121");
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
