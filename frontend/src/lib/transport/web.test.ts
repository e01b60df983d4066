import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeClock, FakeSocket } from "../../testing/fakeSocket";
import { audioFrame } from "../../testing/frames";
import { connectionStore } from "./connection";
import { errorText } from "./errors";
import { createWebTransport } from "./web";

function reply(status: number, body: unknown, raw = false): Response {
  return new Response(raw ? String(body) : JSON.stringify(body), { status });
}

function setup(fetchImpl?: (url: string, init?: RequestInit) => Promise<Response>) {
  const clock = new FakeClock();
  const fetch = vi.fn(fetchImpl ?? (async () => reply(200, null)));
  const t = createWebTransport({
    fetch: fetch as unknown as typeof globalThis.fetch,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    WebSocket: FakeSocket,
    location: { protocol: "http:", host: "127.0.0.1:8080" },
  });
  return { t, clock, fetch };
}

beforeEach(() => {
  FakeSocket.made = [];
});

describe("remote calls", () => {
  it("posts the arguments as JSON to the method's path and resolves with the 200 body", async () => {
    const { t, fetch } = setup(async () => reply(200, [{ radio_id: "r1", state: { state: "idle" } }]));
    await expect(t.states()).resolves.toEqual([{ radio_id: "r1", state: { state: "idle" } }]);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/api/rpc/states");
    expect(init).toMatchObject({ method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  });

  it("sends a patch with the keys it lacks as null", async () => {
    const { t, fetch } = setup();
    await t.applyPatch("r1", { monitored: ["d1"] });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/api/rpc/apply_patch");
    expect(JSON.parse(String(init?.body))).toEqual({ radioId: "r1", monitored: ["d1"], gain: null, gainAuto: null });
  });

  const rejections: [string, number, unknown, boolean, unknown][] = [
    ["a 422 message", 422, "無線機 r9 はありません", false, "無線機 r9 はありません"],
    ["a 422 error list", 422, [{ code: "unknown_preset", radio: "r1", message: "m" }], false, [{ code: "unknown_preset", radio: "r1", message: "m" }]],
    ["a 422 conflict", 422, { code: "exists", id: "p" }, false, { code: "exists", id: "p" }],
    ["a 500 with a text body", 500, "処理が中断しました", true, new Error("サーバーがエラーを返しました（500）")],
    ["a 400", 400, "引数が合いません: x", true, new Error("サーバーがエラーを返しました（400）")],
    ["a 401", 401, "", true, new Error("サーバーがエラーを返しました（401）")],
    ["a 404", 404, "知らないコマンドです: x", true, new Error("サーバーがエラーを返しました（404）")],
    ["a 413", 413, "", true, new Error("サーバーがエラーを返しました（413）")],
  ];
  it.each(rejections)("rejects %s", async (_name, status, body, raw, expected) => {
    const { t } = setup(async () => reply(status, body, raw));
    await expect(t.loadConfig()).rejects.toEqual(expected);
  });

  it("rejects a request that cannot be sent with the connection text", async () => {
    const { t } = setup(async () => {
      throw new TypeError("Failed to fetch");
    });
    const err = await t.stopAll().catch((e) => e);
    expect(errorText(err)).toBe("サーバーに接続できません");
  });

  it("fetches recordings by their encoded path", async () => {
    const { t, fetch } = setup(async () => new Response(new Uint8Array([1, 2, 3]), { status: 200 }));
    const bytes = await t.readWav("2024-05-01/d1 東京#1.wav");
    expect(new Uint8Array(bytes)).toEqual(new Uint8Array([1, 2, 3]));
    expect(fetch.mock.calls[0][0]).toBe("/api/files/2024-05-01/d1%20%E6%9D%B1%E4%BA%AC%231.wav");
  });

  it("turns recording failures into their texts", async () => {
    const { t } = setup(async () => reply(404, { error: "x" }));
    await expect(t.readWav("a.wav")).rejects.toThrow("録音を読めませんでした（404）");
    const gone = setup(async () => {
      throw new TypeError("x");
    });
    await expect(gone.t.readWav("a.wav")).rejects.toThrow("サーバーに接続できません");
  });

  it("answers the operations a browser does not send locally", async () => {
    const { t, fetch } = setup();
    await expect(t.pickPresetFile()).resolves.toBeNull();
    await expect(t.updaterConfigured()).resolves.toBe(false);
    await expect(t.audioOutputs()).resolves.toEqual({ supported: false, devices: [] });
    await expect(t.audioOutputSelect(null)).resolves.toBeUndefined();
    await expect(t.audioOutputSelect("hw:1")).rejects.toThrow("この画面では使えません");
    await expect(t.openSettings()).rejects.toThrow("この画面では使えません");
    await expect(t.importPreset("/x", false)).rejects.toThrow("この画面では使えません");
    expect(fetch).not.toHaveBeenCalled();
    expect(t.native).toBe(false);
  });
});

describe("event socket", () => {
  it("opens lazily, once, on the page's host", async () => {
    const { t } = setup();
    t.onReconnect(() => {});
    expect(FakeSocket.made).toHaveLength(0);
    await t.subscribe(() => {});
    await t.onNotice(() => {});
    expect(FakeSocket.made).toHaveLength(1);
    expect(FakeSocket.last().url).toBe("ws://127.0.0.1:8080/api/events");
    expect(FakeSocket.last().binaryType).toBe("arraybuffer");
  });

  it("uses wss on an https page", async () => {
    const t = createWebTransport({
      WebSocket: FakeSocket,
      setTimeout: () => 0,
      clearTimeout: () => {},
      location: { protocol: "https:", host: "rx.example:443" },
    });
    await t.subscribe(() => {});
    expect(FakeSocket.last().url).toBe("wss://rx.example:443/api/events");
  });

  it("retries after 1, 2, 4, 8, 16, 30, 30 s and starts again from 1 s after an open", async () => {
    const { t, clock } = setup();
    await t.subscribe(() => {});
    FakeSocket.last().open();
    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = FakeSocket.made.length;
      FakeSocket.last().close();
      delays.push(clock.pending()[0]);
      clock.advance(delays[delays.length - 1] - 1);
      expect(FakeSocket.made.length).toBe(before);
      clock.advance(1);
      expect(FakeSocket.made.length).toBe(before + 1);
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    FakeSocket.last().open();
    FakeSocket.last().close();
    expect(clock.pending()).toEqual([1000]);
  });

  it("shows the banner when the first connection hangs for 3 s, and at once on a close", async () => {
    const { t, clock } = setup();
    await t.subscribe(() => {});
    clock.advance(2999);
    expect(connectionStore.getState().connected).toBe(true);
    clock.advance(1);
    expect(connectionStore.getState().connected).toBe(false);
    FakeSocket.last().open();
    expect(connectionStore.getState().connected).toBe(true);
    FakeSocket.last().close();
    expect(connectionStore.getState().connected).toBe(false);
  });

  it("keeps the banner off when the first connection opens in time", async () => {
    const { t, clock } = setup();
    await t.subscribe(() => {});
    clock.advance(500);
    FakeSocket.last().open();
    clock.advance(10_000);
    expect(connectionStore.getState().connected).toBe(true);
  });

  it("runs the reconnect callbacks after each reopen, never after the first open", async () => {
    const { t, clock } = setup();
    const reconnected = vi.fn();
    const off = t.onReconnect(reconnected);
    await t.subscribe(() => {});
    FakeSocket.last().open();
    expect(reconnected).not.toHaveBeenCalled();
    FakeSocket.last().close();
    clock.advance(1000);
    FakeSocket.last().open();
    expect(reconnected).toHaveBeenCalledTimes(1);
    off();
    FakeSocket.last().close();
    clock.advance(1000);
    FakeSocket.last().open();
    expect(reconnected).toHaveBeenCalledTimes(1);
  });

  it("routes messages: notices to notice callbacks, objects and binary frames to event callbacks", async () => {
    const { t } = setup();
    const events = vi.fn();
    const notices = vi.fn();
    await t.subscribe(events);
    const off = await t.onNotice(notices);
    const s = FakeSocket.last();
    s.open();
    s.send(JSON.stringify({ type: "presets_changed" }));
    s.send(JSON.stringify({ type: "config_changed" }));
    s.send("[1,2]");
    s.send("null");
    s.send("not json");
    s.send('"text"');
    s.send(new Uint8Array([3, 0, 0]).buffer);
    s.send(new Uint8Array([1]).buffer);
    expect(events).not.toHaveBeenCalled();
    expect(notices.mock.calls).toEqual([["presets_changed"], ["config_changed"]]);
    s.send(JSON.stringify({ type: "process_stats", cpu_percent: 3, cores: 8 }));
    const frame = audioFrame(9, "r1", "v1", [1, 0]);
    s.send(frame.buffer);
    expect(events.mock.calls).toEqual([
      [{ type: "process_stats", cpu_percent: 3, cores: 8 }],
      [{ type: "audio", radio_id: "r1", channel_id: "v1", seq: 9, pcm: [1] }],
    ]);
    off();
    s.send(JSON.stringify({ type: "presets_changed" }));
    expect(notices).toHaveBeenCalledTimes(2);
  });

  it("ignores a socket that is no longer the current one", async () => {
    const { t, clock } = setup();
    const events = vi.fn();
    await t.subscribe(events);
    const old = FakeSocket.last();
    old.open();
    old.close();
    clock.advance(1000);
    const fresh = FakeSocket.last();
    fresh.open();
    old.send(JSON.stringify({ type: "process_stats" }));
    old.close();
    expect(events).not.toHaveBeenCalled();
    expect(connectionStore.getState().connected).toBe(true);
    expect(clock.pending()).toEqual([]);
  });

  it("stops reconnecting and says so when the server refuses the login after a restart", async () => {
    let refused = false;
    const { t, clock, fetch } = setup(async () => (refused ? reply(401, "", true) : reply(400, "", true)));
    await t.subscribe(() => {});
    FakeSocket.last().open();
    // A lost server: the probe is answered without a 401 and the retry stands.
    FakeSocket.last().close();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(1));
    expect(fetch.mock.calls[0]).toEqual(["/api/events", { method: "HEAD" }]);
    expect(connectionStore.getState().signedOut).toBe(false);
    expect(clock.pending()).toEqual([1000]);
    // Back with a new password: the upgrade is refused, the probe gets 401.
    refused = true;
    clock.advance(1000);
    const before = FakeSocket.made.length;
    FakeSocket.last().close();
    await vi.waitFor(() => expect(connectionStore.getState().signedOut).toBe(true));
    expect(clock.pending()).toEqual([]);
    clock.advance(120_000);
    expect(FakeSocket.made.length).toBe(before);
  });

  it("stops reconnecting when a remote call is answered 401", async () => {
    const { t, clock } = setup(async () => reply(401, "", true));
    await t.subscribe(() => {});
    FakeSocket.last().open();
    await expect(t.loadConfig()).rejects.toEqual(new Error("サーバーがエラーを返しました（401）"));
    expect(connectionStore.getState().signedOut).toBe(true);
    const before = FakeSocket.made.length;
    FakeSocket.last().close();
    clock.advance(120_000);
    expect(FakeSocket.made.length).toBe(before);
  });

  it("does not act on an error without a close", async () => {
    const { t, clock } = setup();
    await t.subscribe(() => {});
    FakeSocket.last().open();
    FakeSocket.last().onerror?.({});
    expect(connectionStore.getState().connected).toBe(true);
    expect(clock.pending()).toEqual([]);
  });
});
