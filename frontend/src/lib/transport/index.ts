// The page's one transport, chosen once at load: the desktop bridge when present, else the web console.
// Tests put their own in with `setTransport`.

import { desktopTransport, findBridge } from "./desktop";
import type { Transport } from "./facade";
import { createWebTransport } from "./web";

export * from "./errors";
export * from "./types";
export { parseEventFrame } from "./frame";
export { connectionStore, useConnected, useSignedOut } from "./connection";
export { createWebTransport, rpcFailureText, recordingFailureText, CONNECT_FAILED_TEXT } from "./web";
export { desktopTransport, findBridge, type Bridge } from "./desktop";
export type { DragDropEvent, Transport } from "./facade";

let bridge = findBridge();
let current: Transport | null = null;

export function getTransport(): Transport {
  if (!current) current = bridge ? desktopTransport(bridge) : createWebTransport();
  return current;
}

export function getBridge() {
  return bridge;
}

export function setTransport(t: Transport, b: ReturnType<typeof findBridge> = null): void {
  current = t;
  bridge = b;
}
