import { describe, expect, it, vi } from "vitest";
import { desktopTransport, findBridge, type Bridge, type BridgeChannel } from "./desktop";

function fakeBridge() {
  const listeners = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>();
  const channels: { onmessage: ((m: unknown) => void) | null }[] = [];
  const bridge: Bridge = {
    label: "main",
    invoke: vi.fn(async (name: string) => (name === "app_version" ? "1.2.3" : null)),
    Channel: class implements BridgeChannel {
      onmessage: ((m: unknown) => void) | null;
      constructor(cb: (m: unknown) => void) {
        this.onmessage = cb;
        channels.push(this);
      }
      close() {}
    },
    listen: vi.fn(async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    }),
    emit: vi.fn(),
    ask: vi.fn(async () => false),
    onDragDrop: vi.fn(async () => () => {}),
  };
  const fire = (event: string, payload: unknown = null) => (listeners.get(event) ?? []).forEach((h) => h({ event, payload }));
  return { bridge, channels, fire };
}

describe("desktop transport", () => {
  it("is chosen by the bridge object", () => {
    expect(findBridge({})).toBeNull();
    const { bridge } = fakeBridge();
    expect(findBridge({ __ORVEK__: bridge })).toBe(bridge);
  });

  it("asks its yes-or-no questions through the shell's warning dialog", async () => {
    const { bridge } = fakeBridge();
    const t = desktopTransport(bridge);
    await expect(t.confirmDialog("消しますか？", "プリセットの削除")).resolves.toBe(false);
    expect(bridge.ask).toHaveBeenCalledWith("消しますか？", { title: "プリセットの削除", kind: "warning" });
  });

  it("sends commands with their keys and takes results as they are", async () => {
    const { bridge } = fakeBridge();
    const t = desktopTransport(bridge);
    expect(t.native).toBe(true);
    await expect(t.appVersion()).resolves.toBe("1.2.3");
    await t.setWebConsole(true, 8080);
    await t.readWav("a.wav");
    await t.pickCu8File();
    expect(vi.mocked(bridge.invoke).mock.calls).toEqual([
      ["app_version", {}],
      ["set_web_console", { enabled: true, port: 8080, hosts: null, auth: null }],
      ["read_wav", { name: "a.wav" }],
      ["pick_cu8_file", {}],
    ]);
  });

  it("refuses what only a browser sends", async () => {
    const { bridge } = fakeBridge();
    const t = desktopTransport(bridge);
    await expect(t.serverInfo()).rejects.toThrow("この画面では使えません");
    await expect(t.checkPath("/x", "dir")).rejects.toThrow("この画面では使えません");
    await expect(t.exportPresetText("p")).rejects.toThrow("この画面では使えません");
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("delivers events of the subscription channel and notices of the shell events", async () => {
    const { bridge, channels, fire } = fakeBridge();
    const t = desktopTransport(bridge);
    const events = vi.fn();
    await t.subscribe(events);
    expect(vi.mocked(bridge.invoke).mock.calls[0]).toEqual(["subscribe", { onEvent: channels[0] }]);
    channels[0].onmessage?.({ type: "process_stats", cpu_percent: 1, cores: 2 });
    expect(events).toHaveBeenCalledWith({ type: "process_stats", cpu_percent: 1, cores: 2 });
    const notices = vi.fn();
    const off = await t.onNotice(notices);
    fire("config_changed", { ignored: true });
    fire("presets_changed");
    off();
    fire("config_changed");
    expect(notices.mock.calls).toEqual([["config_changed"], ["presets_changed"]]);
  });
});
