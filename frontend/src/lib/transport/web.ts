// The browser's transport: remote calls over HTTP and one event socket that is kept open and reopened.

import { connectionStore } from "./connection";
import { unavailable } from "./errors";
import { buildTransport, noUnsubscribe, type Transport } from "./facade";
import { parseEventFrame } from "./frame";
import type { EngineEvent, Notice } from "./types";

export const CONNECT_FAILED_TEXT = "サーバーに接続できません";
export const FIRST_CONNECT_MS = 3_000;
export const RETRY_FIRST_MS = 1_000;
export const RETRY_MAX_MS = 30_000;

export interface SocketLike {
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export interface WebTransportOptions {
  fetch?: typeof fetch;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
  WebSocket?: new (url: string) => SocketLike;
  base?: string;
  // The page's own location, for the socket's address.
  location?: { protocol: string; host: string };
}

export function rpcFailureText(status: number): string {
  return `サーバーがエラーを返しました（${status}）`;
}

export function recordingFailureText(status: number): string {
  return `録音を読めませんでした（${status}）`;
}

const utf8 = new TextDecoder();

export function createWebTransport(opts: WebTransportOptions = {}): Transport {
  const doFetch = opts.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  const setTimer = opts.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const clearTimer = opts.clearTimeout ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const Socket = opts.WebSocket ?? (WebSocket as unknown as new (url: string) => SocketLike);
  const base = opts.base ?? "";
  const loc = opts.location ?? window.location;

  // A reply read as bytes and decoded in one piece: Chromium's own text reading of a body (json(), text())
  // decodes it on the page's thread piece by piece, several times slower for the megabytes of a log page.
  async function replyJson(res: Response): Promise<unknown> {
    return JSON.parse(utf8.decode(await res.arrayBuffer()));
  }

  async function rpcCall(name: string, args: Record<string, unknown>): Promise<unknown> {
    let res: Response;
    try {
      res = await doFetch(`${base}/api/rpc/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
    } catch {
      throw new Error(CONNECT_FAILED_TEXT);
    }
    if (res.status === 401) signOut();
    if (res.status === 422) throw await replyJson(res);
    if (res.status !== 200) throw new Error(rpcFailureText(res.status));
    return replyJson(res);
  }

  async function fetchRecording(name: string): Promise<ArrayBuffer> {
    const path = name.split("/").map(encodeURIComponent).join("/");
    let res: Response;
    try {
      res = await doFetch(`${base}/api/files/${path}`);
    } catch {
      throw new Error(CONNECT_FAILED_TEXT);
    }
    if (res.status === 401) signOut();
    if (res.status !== 200) throw new Error(recordingFailureText(res.status));
    return res.arrayBuffer();
  }

  const eventCallbacks = new Set<(e: EngineEvent) => void>();
  const noticeCallbacks = new Set<(n: Notice) => void>();
  const reconnectCallbacks = new Set<() => void>();
  let started = false;
  let current: SocketLike | null = null;
  let firstTimer: unknown = null;
  let retryMs = RETRY_FIRST_MS;
  let opens = 0;
  let retryTimer: unknown = null;
  let signedOut = false;

  // The login no longer holds: every further try would be refused the same way, so none is made.
  function signOut() {
    if (signedOut) return;
    signedOut = true;
    cancelFirstTimer();
    if (retryTimer !== null) clearTimer(retryTimer);
    retryTimer = null;
    connectionStore.setState({ signedOut: true });
  }

  // A refused upgrade closes the socket like a lost server does; a plain request to the same path tells
  // the two apart (401 when the login is refused; anything else leaves the retry as it is).
  async function probeLogin() {
    try {
      const res = await doFetch(`${base}/api/events`, { method: "HEAD" });
      if (res.status === 401) signOut();
    } catch {
      // Unreachable: the retry goes on.
    }
  }

  function cancelFirstTimer() {
    if (firstTimer !== null) clearTimer(firstTimer);
    firstTimer = null;
  }

  function deliver(data: unknown) {
    if (typeof data === "string") {
      let v: unknown;
      try {
        v = JSON.parse(data);
      } catch {
        return;
      }
      if (typeof v !== "object" || v === null || Array.isArray(v)) return;
      const type = (v as { type?: unknown }).type;
      if (type === "config_changed" || type === "presets_changed") {
        for (const cb of [...noticeCallbacks]) cb(type);
        return;
      }
      for (const cb of [...eventCallbacks]) cb(v as EngineEvent);
      return;
    }
    if (data instanceof ArrayBuffer || data instanceof Uint8Array) {
      const e = parseEventFrame(data);
      if (e) for (const cb of [...eventCallbacks]) cb(e);
    }
  }

  function open() {
    retryTimer = null;
    if (signedOut) return;
    const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
    const s = new Socket(`${scheme}//${loc.host}${base}/api/events`);
    s.binaryType = "arraybuffer";
    current = s;
    s.onopen = () => {
      if (current !== s) return;
      cancelFirstTimer();
      retryMs = RETRY_FIRST_MS;
      opens += 1;
      connectionStore.setState({ connected: true });
      if (opens >= 2) for (const cb of [...reconnectCallbacks]) cb();
    };
    s.onmessage = (ev) => {
      if (current !== s) return;
      deliver(ev.data);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (current !== s) return;
      current = null;
      cancelFirstTimer();
      connectionStore.setState({ connected: false });
      if (signedOut) return;
      const delay = retryMs;
      retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
      retryTimer = setTimer(open, delay);
      void probeLogin();
    };
  }

  function start() {
    if (started) return;
    started = true;
    firstTimer = setTimer(() => {
      firstTimer = null;
      if (opens === 0) connectionStore.setState({ connected: false });
    }, FIRST_CONNECT_MS);
    open();
  }

  return buildTransport("web", rpcCall, {
    readWav: fetchRecording,
    updateInstall: () => unavailable(),
    onAudioOutputLost: () => Promise.resolve(noUnsubscribe),
    audioOutputSync: () => Promise.resolve(),
    onAudioOutputSync: () => Promise.resolve(noUnsubscribe),
    onDragDrop: () => Promise.resolve(noUnsubscribe),
    confirmDialog: (text) => Promise.resolve(window.confirm(text)),
    subscribe: (cb) => {
      eventCallbacks.add(cb);
      start();
      return Promise.resolve();
    },
    onNotice: (cb) => {
      noticeCallbacks.add(cb);
      start();
      return Promise.resolve(() => {
        noticeCallbacks.delete(cb);
      });
    },
    onReconnect: (cb) => {
      reconnectCallbacks.add(cb);
      return () => {
        reconnectCallbacks.delete(cb);
      };
    },
  });
}
