import { afterEach, describe, expect, it, vi } from "vitest";

type Handler = (e: { event: string; payload: unknown }) => void;

// The shell's event bus: whatever one window emits reaches every window, the sender's included.
function shellBus() {
  const windows: Map<string, Handler[]>[] = [];
  const sent: { event: string; payload: unknown }[] = [];
  const bridge = () => {
    const listeners = new Map<string, Handler[]>();
    windows.push(listeners);
    return {
      listen: async (event: string, h: Handler) => {
        listeners.set(event, [...(listeners.get(event) ?? []), h]);
        return () => listeners.set(event, (listeners.get(event) ?? []).filter((x) => x !== h));
      },
      emit: async (event: string, payload: unknown) => {
        const copy = JSON.parse(JSON.stringify(payload));
        sent.push({ event, payload: copy });
        for (const w of windows) for (const h of w.get(event) ?? []) h({ event, payload: copy });
      },
    };
  };
  return { bridge, sent };
}

// Each window has its own module graph: its own store, as two desktop windows do.
async function openWindow() {
  vi.resetModules();
  const sync = await import("./storeSync");
  const { appStore } = await import("../stores/appStore");
  const { localPrefs } = await import("../stores/localPrefs");
  return { sync, store: appStore, prefs: localPrefs };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const storeSyncs = (sent: { event: string; payload: unknown }[]) => sent.filter((m) => m.event === "store_sync").map((m) => m.payload);

const cfg = (label: string) => ({
  radios: [{ id: "r1", label, monitored: [] }],
  display: { frame_columns: "split", show_frames: true, waterfall_db: [-90, -30] },
  output: { dir: "", write_frames: true, write_events: true, write_audio: true, iq_on_voice: false, day_boundary_hour: 3, tcp: { enabled: false, host: "127.0.0.1", port: 35263, frames: true, events: true } },
});

afterEach(() => vi.restoreAllMocks());

describe("window sync", () => {
  it("the settings window asks and the main window answers with all four keys", async () => {
    const bus = shellBus();
    const main = await openWindow();
    main.store.getState().setConfig(cfg("本線") as never);
    main.store.getState().setPresets([{ id: "p", label: "P", center_hz: 1, channels: [] }]);
    await main.sync.startStoreSync("main", bus.bridge());
    const settings = await openWindow();
    await settings.sync.startStoreSync("settings", bus.bridge());
    await settle();

    const msgs = storeSyncs(bus.sent);
    expect(msgs[0]).toEqual({ from: "settings", request: true });
    expect(msgs[1]).toMatchObject({ from: "main" });
    expect(Object.keys((msgs[1] as { state: object }).state).sort()).toEqual(["config", "presets", "statuses", "update"]);
    // The answer is applied without being echoed back.
    expect(msgs).toHaveLength(2);
    expect(settings.store.getState().config.radios[0].label).toBe("本線");
    expect(settings.store.getState().presets.map((p) => p.id)).toEqual(["p"]);
  });

  it("sends only the keys that changed and never loops", async () => {
    const bus = shellBus();
    const main = await openWindow();
    await main.sync.startStoreSync("main", bus.bridge());
    const settings = await openWindow();
    await settings.sync.startStoreSync("settings", bus.bridge());
    await settle();
    bus.sent.length = 0;

    main.store.getState().initStatuses([{ radio_id: "r1", state: { state: "running" } }]);
    await settle();
    main.store.getState().toast("ウィンドウごと");
    main.store.getState().setPaused(true);
    await settle();
    settings.store.getState().setUpdate({ kind: "checking" });
    await settle();

    expect(storeSyncs(bus.sent)).toEqual([
      { from: "main", state: { statuses: { r1: expect.objectContaining({ state: { state: "running" } }) } } },
      { from: "settings", state: { update: { kind: "checking" } } },
    ]);
    expect(settings.store.getState().statuses.r1.state.state).toBe("running");
    expect(main.store.getState().update).toEqual({ kind: "checking" });
    expect(settings.store.getState().toasts).toEqual([]);
  });

  it("parks a configuration that arrives while the settings hold edits", async () => {
    const bus = shellBus();
    const main = await openWindow();
    main.store.getState().setConfig(cfg("前") as never);
    await main.sync.startStoreSync("main", bus.bridge());
    const settings = await openWindow();
    await settings.sync.startStoreSync("settings", bus.bridge());
    await settle();
    settings.store.getState().setSettingsDirty(true);

    main.store.getState().setConfig(cfg("後") as never);
    main.store.getState().setPresets([{ id: "q", label: "Q", center_hz: 2, channels: [] }]);
    await settle();

    const s = settings.store.getState();
    expect(s.config.radios[0].label).toBe("前");
    expect(s.externalConfig?.radios[0].label).toBe("後");
    expect(s.presets.map((p) => p.id)).toEqual(["q"]);

    // Without edits a configuration is taken at once.
    settings.store.getState().setSettingsDirty(false);
    main.store.getState().setConfig(cfg("次") as never);
    await settle();
    expect(settings.store.getState().config.radios[0].label).toBe("次");
  });

  it("ignores its own messages, stray payloads, and stops when undone", async () => {
    const bus = shellBus();
    const main = await openWindow();
    const undo = await main.sync.startStoreSync("main", bus.bridge());
    const other = bus.bridge();
    await other.emit("store_sync", { from: "main", state: { config: cfg("自分") } });
    await other.emit("store_sync", null);
    await other.emit("store_sync", { from: "settings", state: "x" });
    await other.emit("store_sync", { from: "settings", state: { toasts: [{ id: 1, text: "よそ" }] } });
    expect(main.store.getState().config.radios).toEqual([]);
    expect(main.store.getState().toasts).toEqual([]);

    undo();
    bus.sent.length = 0;
    main.store.getState().setPresets([]);
    await other.emit("store_sync", { from: "settings", request: true });
    await settle();
    expect(storeSyncs(bus.sent)).toEqual([{ from: "settings", request: true }]);
  });

  it("a change is handed to the shell before the caller goes on, so a window closing next does not lose it", async () => {
    const bus = shellBus();
    const settings = await openWindow();
    await settings.sync.startStoreSync("settings", bus.bridge());
    bus.sent.length = 0;

    // What a commit does: change the configuration, then close the window in the same task.
    settings.store.getState().setConfig(cfg("確定") as never);
    expect(storeSyncs(bus.sent)).toEqual([{ from: "settings", state: { config: cfg("確定") } }]);
  });

  it.each([
    ["rejects", async () => Promise.reject("closed")],
    ["throws", () => {
      throw "closed";
    }],
  ])("an emit that %s is logged, not thrown", async (_, emit) => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const main = await openWindow();
    const bridge = { listen: async () => () => {}, emit };
    await main.sync.startStoreSync("main", bridge);
    expect(() => main.store.getState().setPresets([])).not.toThrow();
    await settle();
    expect(err).toHaveBeenCalledWith("ウィンドウ間の同期に失敗", "closed");
  });
});

describe("display preferences across windows", () => {
  it("a stored choice tells every window, which reloads from storage", async () => {
    localStorage.clear();
    const bus = shellBus();
    const a = await openWindow();
    await a.sync.startLocalPrefsSync(bus.bridge());
    const b = await openWindow();
    await b.sync.startLocalPrefsSync(bus.bridge());

    b.prefs.getState().setLogRows("two");
    await settle();
    expect(bus.sent.filter((m) => m.event === "local_prefs_changed")).toHaveLength(1);
    expect(a.prefs.getState().logRows).toBe("two");
  });

  it("a write the storage refuses tells nobody", async () => {
    const bus = shellBus();
    const a = await openWindow();
    await a.sync.startLocalPrefsSync(bus.bridge());
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    a.prefs.getState().setLogRows("one");
    await settle();
    expect(bus.sent).toEqual([]);
    expect(a.prefs.getState().logRows).toBe("one");
  });
});
