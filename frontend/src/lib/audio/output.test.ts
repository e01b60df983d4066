import { describe, expect, it, vi } from "vitest";
import type { Transport } from "../transport";
import { fakeFactory } from "../../testing/fakeAudio";
import { AudioEngine } from "./engine";
import { audioKeys, carriesAudio, claimChannel, createAudioOutput, type KeyValueStore, type Owner } from "./output";

class MemoryStore implements KeyValueStore {
  m = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.m.set(k, v);
  }
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

class ManualClock {
  t = 0;
  timers: { at: number; fn: () => void }[] = [];
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    this.timers.push({ at: this.t + ms, fn });
    return this.timers.length;
  };
  // Moves the clock on, firing the timers that fall due in order.
  advanceTo(t: number) {
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > t) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
    }
    this.t = t;
  }
}

// The shell's event bus of the desktop program: an emitted event reaches every window, the sender too.
class ShellBus {
  sync: ((p: unknown) => void)[] = [];
  lost: ((p: string) => void)[] = [];
  sent: unknown[] = [];
  emitLost(text: string) {
    this.lost.forEach((l) => l(text));
  }
}

function windowTransport(bus: ShellBus, over: Partial<Transport> = {}) {
  const t = {
    audioOutputSelect: vi.fn(async (_id: string | null) => {}),
    audioOutputPush: vi.fn(async () => {}),
    audioOutputGains: vi.fn(async () => {}),
    audioOutputClear: vi.fn(async () => {}),
    audioOutputClearTrack: vi.fn(async () => {}),
    audioOutputSync: vi.fn(async (p: unknown) => {
      bus.sent.push(p);
      bus.sync.forEach((l) => l(p));
    }),
    onAudioOutputSync: vi.fn(async (cb: (p: unknown) => void) => {
      bus.sync.push(cb);
      return () => {};
    }),
    onAudioOutputLost: vi.fn(async (cb: (p: string) => void) => {
      bus.lost.push(cb);
      return () => {};
    }),
  };
  return Object.assign(t, over) as typeof t;
}

function setup(opts: { store?: Record<string, string>; bus?: ShellBus; over?: Partial<Transport>; storage?: KeyValueStore | null } = {}) {
  const f = fakeFactory();
  const engine = new AudioEngine({ ctxFactory: f.factory });
  const storage = opts.storage === undefined ? new MemoryStore(opts.store) : opts.storage;
  const clock = new ManualClock();
  const bus = opts.bus ?? new ShellBus();
  const t = windowTransport(bus, opts.over);
  const log = vi.fn();
  const out = createAudioOutput({ engine, transport: () => t as unknown as Transport, storage: () => storage, clock, log });
  return { out, engine, f, storage: storage as MemoryStore, clock, bus, t, log };
}

const ev = (radio: string, ch: string, pcm = [1, 2, 3]) => ({ radio_id: radio, channel_id: ch, pcm });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("claiming a channel", () => {
  const owners = new Map<string, Owner>([["X", { radioId: "A", lastAt: 0 }]]);
  it.each([
    ["another receiver 2.9 s later", "B", 2900, false],
    ["another receiver 3.0 s later", "B", 3000, true],
    ["the owner itself at once", "A", 10, true],
  ])("%s", (_what, radio, now, played) => {
    const next = new Map(owners);
    expect(claimChannel(next, radio, "X", now)).toBe(played);
    expect(next.get("X")).toEqual(played ? { radioId: radio, lastAt: now } : { radioId: "A", lastAt: 0 });
  });

  it("plays only the first receiver's blocks until it is silent for 3 s", () => {
    const { out, f, clock } = setup();
    out.onAudioEvent(ev("A", "X"));
    clock.t = 2900;
    out.onAudioEvent(ev("B", "X"));
    expect(f.last().sources).toHaveLength(1);
    expect(out.activeAudioChannels(2900)).toEqual([{ channelId: "X", radioId: "A", lastAt: 0 }]);
    clock.t = 3000;
    out.onAudioEvent(ev("B", "X"));
    expect(f.last().sources).toHaveLength(2);
    expect(out.activeAudioChannels(3000)).toEqual([{ channelId: "X", radioId: "B", lastAt: 3000 }]);
  });
});

describe("heard channels", () => {
  it("lists the channels heard in the last 3 s in code-unit order and tells listeners only when the list changed", () => {
    const { out, clock } = setup();
    const heard = vi.fn();
    out.onAudioChange(heard);
    out.onAudioEvent(ev("r1", "v2"));
    out.onAudioEvent(ev("r1", "V1"));
    expect(heard).toHaveBeenCalledTimes(2);
    clock.t = 100;
    out.onAudioEvent(ev("r1", "v2"));
    expect(heard).toHaveBeenCalledTimes(2);
    expect(out.activeAudioChannels(100).map((h) => h.channelId)).toEqual(["V1", "v2"]);
  });

  it("empties itself by one expiry timer after the last block", () => {
    const { out, clock } = setup();
    const heard = vi.fn();
    out.onAudioChange(heard);
    out.onAudioEvent(ev("r1", "a"));
    clock.t = 1000;
    out.onAudioEvent(ev("r1", "b"));
    expect(clock.timers).toHaveLength(1);
    expect(clock.timers[0].at).toBe(3000);
    clock.advanceTo(3000);
    expect(out.activeAudioChannels(3000).map((h) => h.channelId)).toEqual(["b"]);
    expect(heard).toHaveBeenCalledTimes(3);
    expect(clock.timers.map((x) => x.at)).toEqual([4000]);
    clock.advanceTo(4000);
    expect(out.activeAudioChannels(4000)).toEqual([]);
    expect(heard).toHaveBeenCalledTimes(4);
    expect(clock.timers).toHaveLength(0);
  });

  it("a block after a late expiry timer still drops the channels that aged out", () => {
    const { out, clock } = setup();
    const heard = vi.fn();
    out.onAudioEvent(ev("r1", "a"));
    clock.t = 1000;
    out.onAudioEvent(ev("r1", "b"));
    out.onAudioChange(heard);
    // The timer due at 3000 has not run yet.
    clock.t = 3500;
    out.onAudioEvent(ev("r1", "b"));
    expect(heard).toHaveBeenCalledTimes(1);
    expect(out.activeAudioChannels(3500).map((h) => h.channelId)).toEqual(["b"]);
  });

  it("a refused block neither plays nor counts as heard", () => {
    const { out, clock, f } = setup();
    out.onAudioEvent(ev("A", "X"));
    clock.t = 2000;
    out.onAudioEvent(ev("B", "X"));
    clock.advanceTo(3000);
    expect(out.activeAudioChannels(3000)).toEqual([]);
    expect(f.last().sources).toHaveLength(1);
  });
});

describe("stored settings", () => {
  it.each([
    ["the older key's off, no mute key", { [audioKeys.sel]: "off" }, true, 1],
    ["mute key wins over the older key", { [audioKeys.sel]: "off", [audioKeys.muted]: "0" }, false, 1],
    ["mute on", { [audioKeys.muted]: "1" }, true, 1],
    ["volume not a number", { [audioKeys.volume]: "loud" }, false, 1],
    ["volume above the range", { [audioKeys.volume]: "3" }, false, 1],
    ["volume below the range", { [audioKeys.volume]: "-1" }, false, 0],
    ["volume in range", { [audioKeys.volume]: "0.35" }, false, 0.35],
  ])("%s", (_what, store, muted, volume) => {
    const { out, engine } = setup({ store });
    expect(out.masterMuted()).toBe(muted);
    expect(out.masterVolume()).toBe(volume);
    expect(engine.muted).toBe(muted);
    expect(engine.volume).toBe(volume);
  });

  it("reads track preferences as far as they make sense", () => {
    const tracks = JSON.stringify({
      a: { muted: true, volume: 0.5, pan: "left" },
      b: { muted: "yes", volume: "x", pan: "middle" },
      c: { volume: 7 },
      d: 5,
      e: null,
    });
    const { out, engine } = setup({ store: { [audioKeys.tracks]: tracks } });
    expect(out.trackPrefs("a")).toEqual({ muted: true, volume: 0.5, pan: "left" });
    expect(out.trackPrefs("b")).toEqual({ muted: false, volume: 1, pan: "both" });
    expect(out.trackPrefs("c")).toEqual({ muted: false, volume: 1, pan: "both" });
    expect([...engine.prefs.keys()]).toEqual(["a", "b", "c"]);
    expect(out.trackPrefs("none")).toEqual({ muted: false, volume: 1, pan: "both" });
  });

  it.each(["[1,2]", "not json", '"text"'])("track preferences %s give an empty map", (text) => {
    const { engine } = setup({ store: { [audioKeys.tracks]: text } });
    expect(engine.prefs.size).toBe(0);
  });

  it("stores what the listener sets and applies it to the engine", () => {
    const { out, engine, storage } = setup();
    const changed = vi.fn();
    out.onAudioChange(changed);
    out.setMasterMuted(true);
    out.setMasterVolume(1.4);
    out.setTrackPrefs("v1", { pan: "right" });
    out.setTrackPrefs("v1", { volume: Number.NaN, muted: true });
    expect(storage.getItem(audioKeys.muted)).toBe("1");
    expect(storage.getItem(audioKeys.volume)).toBe("1");
    expect(JSON.parse(storage.getItem(audioKeys.tracks)!)).toEqual({ v1: { muted: true, volume: 1, pan: "right" } });
    expect(engine.prefs.get("v1")).toEqual({ muted: true, volume: 1, pan: "right" });
    expect(changed).toHaveBeenCalledTimes(4);
    const copy = out.trackPrefs("v1");
    copy.muted = false;
    expect(out.trackPrefs("v1").muted).toBe(true);
  });

  it("works on when the storage fails", () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    const { out } = setup({ storage: broken });
    expect(out.masterMuted()).toBe(false);
    out.setMasterMuted(true);
    expect(out.masterMuted()).toBe(true);
    expect(out.outputDeviceState()).toEqual({ selected: null, fallback: null });
  });

  it.each([
    ['{"id":"hw:1","name":"USB"}', { id: "hw:1", name: "USB" }],
    ['{"id":"","name":"USB"}', null],
    ['{"id":"hw:1"}', null],
    ["{", null],
  ])("a stored device %s reads as %j", (text, selected) => {
    const { out } = setup({ store: { [audioKeys.device]: text } });
    expect(out.outputDeviceState()).toEqual({ selected, fallback: null });
  });
});

describe("which channels carry voice", () => {
  it.each([
    [{ kind: "voice", direction: "up" }, true],
    [{ kind: "common", direction: "down" }, true],
    [{ kind: "common", direction: "up" }, false],
    [{ kind: "data", direction: "down" }, false],
  ])("%j: %s", (c, v) => expect(carriesAudio(c)).toBe(v));
});

const usb = { id: "hw:1", name: "USB" };
const hdmi = { id: "hw:2", name: "HDMI" };

describe("the output device", () => {
  it("a chosen device moves playback to the mixer, stores the choice and tells the other windows", async () => {
    const { out, engine, t, storage, bus } = setup();
    await out.startAudioOutput("main");
    await out.selectOutputDevice(usb);
    expect(t.audioOutputSelect).toHaveBeenCalledWith("hw:1");
    expect(engine.native).not.toBeNull();
    expect(JSON.parse(storage.getItem(audioKeys.device)!)).toEqual(usb);
    expect(bus.sent.at(-1)).toEqual({ from: "main", state: { selected: usb, fallback: null } });
    await out.selectOutputDevice(null);
    expect(t.audioOutputSelect).toHaveBeenLastCalledWith(null);
    expect(engine.native).toBeNull();
    expect(storage.getItem(audioKeys.device)).toBeNull();
    expect(out.outputDeviceState()).toEqual({ selected: null, fallback: null });
  });

  it("a failed second device falls back to the page, keeps the stored choice and rejects", async () => {
    const { out, engine, t, storage } = setup();
    await out.startAudioOutput("main");
    await out.selectOutputDevice(usb);
    t.audioOutputSelect.mockRejectedValueOnce("出力デバイスが見つかりません");
    await expect(out.selectOutputDevice(hdmi)).rejects.toBe("出力デバイスが見つかりません");
    expect(engine.native).toBeNull();
    expect(out.outputDeviceState()).toEqual({ selected: usb, fallback: "出力デバイスが見つかりません" });
    expect(JSON.parse(storage.getItem(audioKeys.device)!)).toEqual(usb);
  });

  it("a failed first device only rejects", async () => {
    const { out, t, bus } = setup();
    await out.startAudioOutput("main");
    t.audioOutputSelect.mockRejectedValueOnce(new Error("対応していないサンプル形式です: f64"));
    await expect(out.selectOutputDevice(usb)).rejects.toThrow("対応していないサンプル形式です");
    expect(out.outputDeviceState()).toEqual({ selected: null, fallback: null });
    expect(bus.sent).toEqual([]);
  });

  it("runs selections one after another, a failure not holding up the next", async () => {
    let release!: () => void;
    const order: string[] = [];
    const { out, t } = setup();
    t.audioOutputSelect.mockImplementation(async (id) => {
      order.push(`start ${id}`);
      if (id === "hw:1") await new Promise<void>((r) => (release = r));
      if (id === "hw:2") throw new Error("busy");
      order.push(`end ${id}`);
    });
    const a = out.selectOutputDevice(usb);
    const b = out.selectOutputDevice(hdmi).catch(() => order.push("failed hw:2"));
    const c = out.selectOutputDevice(null);
    await flush();
    expect(order).toEqual(["start hw:1"]);
    release();
    await Promise.all([a, b, c]);
    expect(order).toEqual(["start hw:1", "end hw:1", "start hw:2", "failed hw:2", "start null", "end null"]);
  });

  it("the main window tries the stored device once at start; a failure falls back without losing the choice", async () => {
    const { out, engine, t } = setup({ store: { [audioKeys.device]: JSON.stringify(usb) } });
    t.audioOutputSelect.mockRejectedValueOnce("出力デバイスの列挙に失敗: x");
    await Promise.all([out.startAudioOutput("main"), out.startAudioOutput("main")]);
    expect(t.audioOutputSelect).toHaveBeenCalledTimes(1);
    expect(engine.native).toBeNull();
    expect(out.outputDeviceState()).toEqual({ selected: usb, fallback: "出力デバイスの列挙に失敗: x" });
  });

  it("the main window opens the stored device at start", async () => {
    const { out, engine, bus } = setup({ store: { [audioKeys.device]: JSON.stringify(usb) } });
    const changed = vi.fn();
    out.onAudioChange(changed);
    await out.startAudioOutput("main");
    expect(engine.native).not.toBeNull();
    expect(changed).toHaveBeenCalled();
    expect(bus.sent).toEqual([]);
  });

  it("a lost device makes the page play and tells the text", async () => {
    const { out, engine, bus } = setup();
    await out.startAudioOutput("main");
    await out.selectOutputDevice(usb);
    bus.emitLost("デバイスが外された");
    expect(engine.native).toBeNull();
    expect(out.outputDeviceState()).toEqual({ selected: usb, fallback: "デバイスが外された" });
    expect(bus.sent.at(-1)).toEqual({ from: "main", state: { selected: usb, fallback: "デバイスが外された" } });
  });

  it("logs a listening that cannot be set up", async () => {
    const fail = async () => {
      throw new Error("no shell");
    };
    const { out, log } = setup({ over: { onAudioOutputSync: fail, onAudioOutputLost: fail } });
    await out.startAudioOutput("main");
    expect(log.mock.calls.map((c) => c[0])).toEqual(["audio_output_sync の購読に失敗", "audio_output_lost の購読に失敗"]);
  });
});

describe("two windows", () => {
  it("the settings window's choice moves the main window to the mixer; a loss moves it back and reaches the settings", async () => {
    const bus = new ShellBus();
    const main = setup({ bus });
    const settings = setup({ bus });
    await main.out.startAudioOutput("main");
    await settings.out.startAudioOutput("settings");
    // The settings window asked, the main window answered.
    expect(bus.sent.slice(0, 2)).toEqual([
      { from: "settings", request: true },
      { from: "main", state: { selected: null, fallback: null } },
    ]);
    await settings.out.selectOutputDevice(usb);
    // Only the main window plays.
    expect(settings.engine.native).toBeNull();
    expect(main.engine.native).not.toBeNull();
    expect(main.out.outputDeviceState()).toEqual({ selected: usb, fallback: null });
    main.out.onAudioEvent(ev("r1", "v1"));
    expect(main.t.audioOutputPush).toHaveBeenCalledWith("v1", [1, 2, 3]);
    bus.emitLost("音声の出力デバイスが止まった");
    expect(main.engine.native).toBeNull();
    expect(settings.out.outputDeviceState()).toEqual({ selected: usb, fallback: "音声の出力デバイスが止まった" });
  });

  it("the settings window ignores requests and answers nothing", async () => {
    const bus = new ShellBus();
    const settings = setup({ bus });
    await settings.out.startAudioOutput("settings");
    bus.sent.length = 0;
    bus.sync.forEach((l) => l({ from: "other", request: true }));
    expect(bus.sent).toEqual([]);
  });
});
