import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppConfig, EngineEvent } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { defaultConfig } from "../stores/defaultConfig";
import { deferred, installTransport, settle } from "../testing/fakeTransport";
import { createEventRouter } from "./eventFeed";
import { fastPath } from "./fastPath";
import { reloadConfig } from "./reloads";
import { startMainRoot } from "./startup";

const cfg = (id: string) => ({ radios: [{ id, monitored: [] }], display: defaultConfig.display, output: defaultConfig.output }) as AppConfig;

let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
});

describe("main root start-up", () => {
  it("loads presets, configuration and states, and toasts skipped preset files", async () => {
    installTransport({
      presets: async () => ({ presets: [{ id: "p", label: "P", center_hz: 1, channels: [] }], skipped: [{ file: "mine.toml", reason: "壊れている" }] }),
      loadConfig: async () => cfg("r1"),
      states: async () => [{ radio_id: "r1", state: { state: "idle" } }],
    });
    stop = startMainRoot({ reload: () => {} });
    await settle();
    const s = appStore.getState();
    expect(s.config.radios[0].id).toBe("r1");
    expect(s.presets.map((p) => p.id)).toEqual(["p"]);
    expect(s.statuses.r1.state.state).toBe("idle");
    expect(s.toasts.map((t) => t.text)).toEqual(["自分用のプリセット mine.toml を読めませんでした: 壊れている"]);
    expect(s.screen).toBe("main");
  });

  it("opens the settings when no receiver is configured", async () => {
    installTransport({ loadConfig: async () => ({ ...cfg("x"), radios: [] }) });
    stop = startMainRoot({ reload: () => {} });
    await settle();
    expect(appStore.getState().screen).toBe("settings");
  });

  it("goes on with an empty preset list when only the presets fail", async () => {
    installTransport({ presets: async () => Promise.reject(new Error("読めない")), loadConfig: async () => cfg("r1") });
    stop = startMainRoot({ reload: () => {} });
    await settle();
    const s = appStore.getState();
    expect(s.toasts.map((t) => t.text)).toEqual(["プリセットの読み込みに失敗: 読めない。アプリを再起動してください"]);
    expect(s.config.radios[0].id).toBe("r1");
  });

  it("keeps the defaults and says so when the configuration fails, and reads it again on reconnection", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const h = installTransport({
      loadConfig: async () => (fail ? Promise.reject(new Error("サーバーがエラーを返しました（500）")) : cfg("r1")),
    });
    stop = startMainRoot({ reload: () => {} });
    await settle();
    expect(appStore.getState().config).toBe(defaultConfig);
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual([
      "設定の読み込みに失敗: サーバーがエラーを返しました（500）。つなぎ直したときに読み直します",
    ]);
    expect(err).toHaveBeenCalledWith("初期化に失敗", expect.anything());
    fail = false;
    h.reconnect();
    await settle();
    expect(appStore.getState().config.radios[0].id).toBe("r1");
  });

  it("reloads the page once when the server's version changed across reconnections", async () => {
    let version = "1.0.0";
    const h = installTransport({ serverInfo: async () => ({ version, mode: "desktop" }) });
    const reload = vi.fn();
    stop = startMainRoot({ reload });
    await settle();
    h.reconnect();
    await settle();
    expect(reload).not.toHaveBeenCalled();
    version = "1.1.0";
    h.reconnect();
    await settle();
    h.reconnect();
    await settle();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("takes the first version after a reconnection as the baseline when the first ask failed", async () => {
    let calls = 0;
    const versions = ["x", "2.0.0", "2.0.0", "3.0.0"];
    const h = installTransport({
      serverInfo: async () => {
        const v = versions[calls++];
        if (v === "x") throw new Error("gone");
        return { version: v, mode: "desktop" };
      },
    });
    const reload = vi.fn();
    stop = startMainRoot({ reload });
    await settle();
    h.reconnect();
    await settle();
    h.reconnect();
    await settle();
    expect(reload).not.toHaveBeenCalled();
    h.reconnect();
    await settle();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("on reconnection replaces the statuses and reloads configuration and presets", async () => {
    let states = [{ radio_id: "r1", state: { state: "running" } }];
    const h = installTransport({ states: async () => states, loadConfig: async () => cfg("r1") });
    stop = startMainRoot({ reload: () => {} });
    await settle();
    states = [{ radio_id: "r2", state: { state: "idle" } }];
    h.reconnect();
    await settle();
    expect(Object.keys(appStore.getState().statuses)).toEqual(["r2"]);
    expect(h.t.presets).toHaveBeenCalledTimes(2);
    expect(h.t.loadConfig).toHaveBeenCalledTimes(2);
  });

  it("reacts to notices until it is undone", async () => {
    const h = installTransport();
    stop = startMainRoot({ reload: () => {} });
    await settle();
    h.notice("presets_changed");
    h.notice("config_changed");
    await settle();
    expect(h.t.presets).toHaveBeenCalledTimes(2);
    expect(h.t.loadConfig).toHaveBeenCalledTimes(2);
    stop();
    stop = null;
    h.notice("config_changed");
    h.reconnect();
    await settle();
    expect(h.t.loadConfig).toHaveBeenCalledTimes(2);
  });

  it("removes a notice reaction that registers after the root went away", async () => {
    const off = vi.fn();
    const reg = deferred<() => void>();
    installTransport({ onNotice: () => reg.promise });
    const undo = startMainRoot({ reload: () => {} });
    undo();
    reg.resolve(off);
    await settle();
    expect(off).toHaveBeenCalledTimes(1);
  });
});

describe("reloadConfig", () => {
  it("lets the latest call win whichever answer comes last", async () => {
    const answers = [deferred<AppConfig>(), deferred<AppConfig>()];
    let n = 0;
    installTransport({ loadConfig: () => answers[n++].promise });
    const first = reloadConfig();
    const second = reloadConfig();
    answers[1].resolve(cfg("second"));
    await second;
    answers[0].resolve(cfg("first"));
    await first;
    expect(appStore.getState().config.radios[0].id).toBe("second");
  });

  it("holds a new configuration back while the settings screen has edits", async () => {
    installTransport({ loadConfig: async () => cfg("new") });
    appStore.setState({ screen: "settings", settingsDirty: true });
    await reloadConfig();
    expect(appStore.getState().config).toBe(defaultConfig);
    expect(appStore.getState().externalConfig?.radios[0].id).toBe("new");
    appStore.setState({ settingsDirty: false });
    await reloadConfig();
    expect(appStore.getState().config.radios[0].id).toBe("new");
    expect(appStore.getState().externalConfig).toBeNull();
  });
});

describe("event feed", () => {
  it("sends the fast kinds past the store and batches the rest per 50 ms", () => {
    vi.useFakeTimers();
    try {
      const batches: EngineEvent[][] = [];
      const audio = vi.spyOn(fastPath, "audio");
      const route = createEventRouter((b) => batches.push(b));
      route({ type: "audio", radio_id: "r", channel_id: "v", seq: 1, pcm: [] });
      route({ type: "rx_quality", radio_id: "r" });
      for (let i = 0; i < 3; i++) route({ type: "process_stats", cpu_percent: i, cores: 1 });
      vi.advanceTimersByTime(49);
      expect(batches).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(batches).toHaveLength(1);
      expect(batches[0].map((e) => (e as { cpu_percent: number }).cpu_percent)).toEqual([0, 1, 2]);
      expect(audio).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("at 2,000 events a second updates the store at most 20 times a second", () => {
    vi.useFakeTimers();
    try {
      let updates = 0;
      const unsub = appStore.subscribe(() => updates++);
      const route = createEventRouter((b) => appStore.getState().onEvents(b));
      for (let ms = 0; ms < 10_000; ms++) {
        route({ type: "frame", channel_id: "d1", rec: { ts: String(ms), radio: "r", ch: "d1", dir: "down", kind: "data" } });
        route({ type: "data", channel_id: "d1", rec: { ts: String(ms), radio: "r", ch: "d1", dir: "down", kind: "clock", summary: "" } });
        vi.advanceTimersByTime(1);
      }
      vi.advanceTimersByTime(50);
      unsub();
      expect(updates).toBeLessThanOrEqual(201);
      expect(appStore.getState().counts.d1).toMatchObject({ frames: 10_000, events: 10_000 });
    } finally {
      vi.useRealTimers();
    }
  });
});
