// The desktop program's transport: named commands over the page bridge, events on an ordered reply channel.

import { buildTransport, type DragDropEvent, type Transport } from "./facade";
import type { EngineEvent, Notice, Unsubscribe } from "./types";

export interface BridgeChannel {
  onmessage: ((msg: unknown) => void) | null;
  close(): void;
}

export interface Bridge {
  label: string;
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  Channel: new (onmessage: (msg: unknown) => void) => BridgeChannel;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<Unsubscribe>;
  emit(event: string, payload: unknown): Promise<void> | void;
  ask(message: string, options: { title: string; kind: "warning" }): Promise<boolean>;
  // Files dragged onto this window; positions in physical pixels (the page divides by its pixel ratio).
  onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unsubscribe>;
}

export function findBridge(w: unknown = typeof window === "undefined" ? undefined : window): Bridge | null {
  const b = (w as { __ORVEK__?: Bridge } | undefined)?.__ORVEK__;
  return b ?? null;
}

export function desktopTransport(bridge: Bridge): Transport {
  const send = (cmd: string, args: Record<string, unknown>) => bridge.invoke(cmd, args);
  const listenPayload = (event: string, cb: (payload: unknown) => void) =>
    bridge.listen(event, (e) => cb(e.payload));
  return buildTransport("desktop", send, {
    readWav: (name) => send("read_wav", { name }) as Promise<ArrayBuffer>,
    updateInstall: async (mode, onProgress) => {
      const ch = new bridge.Channel((m) => onProgress(m as never));
      await send("update_install", { mode, onEvent: ch });
    },
    onAudioOutputLost: (cb) => listenPayload("audio_output_lost", (p) => cb(String(p))),
    audioOutputSync: async (payload) => {
      await bridge.emit("audio_output_sync", payload);
    },
    onAudioOutputSync: (cb) => listenPayload("audio_output_sync", cb),
    subscribe: async (cb) => {
      const ch = new bridge.Channel((m) => cb(m as EngineEvent));
      await send("subscribe", { onEvent: ch });
    },
    onNotice: async (cb) => {
      const names: Notice[] = ["config_changed", "presets_changed"];
      const offs = await Promise.all(names.map((n) => bridge.listen(n, () => cb(n))));
      return () => offs.forEach((off) => off());
    },
    onReconnect: () => () => {},
    onDragDrop: (cb) => bridge.onDragDrop(cb),
    confirmDialog: async (text, title) => (await bridge.ask(text, { title, kind: "warning" })) === true,
  });
}
