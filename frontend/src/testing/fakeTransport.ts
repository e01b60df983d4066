// A transport whose every operation the test answers, with deferred answers where order matters.

import { vi } from "vitest";
import { createWebTransport, setTransport, type EngineEvent, type Notice, type Transport } from "../lib/transport";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakeHandles {
  t: Transport;
  emit: (e: EngineEvent) => void;
  notice: (n: Notice) => void;
  reconnect: () => void;
}

// A test's stand-in for an operation may answer with only the fields the code under test reads.
export type FakeOperations = {
  [K in keyof Transport]?: Transport[K] extends (...args: infer A) => Promise<unknown>
    ? (...args: A) => Promise<unknown>
    : Transport[K];
};

// Starts from a web transport that never touches the network and replaces the operations given.
export function installTransport(over: FakeOperations = {}): FakeHandles {
  const base = createWebTransport({
    fetch: (async () => new Response("null", { status: 200 })) as unknown as typeof fetch,
    WebSocket: class {
      binaryType = "";
      onopen = null;
      onclose = null;
      onerror = null;
      onmessage = null;
    },
    setTimeout: () => 0,
    clearTimeout: () => {},
    location: { protocol: "http:", host: "x" },
  });
  const events: ((e: EngineEvent) => void)[] = [];
  const notices: ((n: Notice) => void)[] = [];
  const reconnects: (() => void)[] = [];
  const t: Transport = {
    ...base,
    listDevices: vi.fn(async () => ({ devices: [], errors: [] })),
    presets: vi.fn(async () => ({ presets: [], skipped: [] })),
    loadConfig: vi.fn(async () => ({ radios: [{ id: "r1", monitored: [] }] }) as never),
    states: vi.fn(async () => []),
    listOutputFiles: vi.fn(async () => []),
    serverInfo: vi.fn(async () => ({ version: "1.0.0", mode: "desktop" })),
    applyConfig: vi.fn(async () => {}),
    stopAll: vi.fn(async () => {}),
    subscribe: vi.fn(async (cb) => {
      events.push(cb);
    }),
    onNotice: vi.fn(async (cb) => {
      notices.push(cb);
      return () => notices.splice(notices.indexOf(cb), 1);
    }),
    onReconnect: vi.fn((cb) => {
      reconnects.push(cb);
      return () => reconnects.splice(reconnects.indexOf(cb), 1);
    }),
    ...Object.fromEntries(
      Object.entries(over).map(([k, v]) => [k, typeof v === "function" ? vi.fn(v as (...a: unknown[]) => unknown) : v]),
    ),
  };
  setTransport(t);
  return {
    t,
    emit: (e) => events.forEach((cb) => cb(e)),
    notice: (n) => [...notices].forEach((cb) => cb(n)),
    reconnect: () => [...reconnects].forEach((cb) => cb()),
  };
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
