// Keeping the shared store members equal between the desktop program's two windows, over the shell event
// "store_sync" that every window hears (its own messages included). Desktop only.

import { useEffect } from "react";
import { getBridge, type Bridge } from "../lib/transport";
import { appStore, type AppState } from "../stores/appStore";
import { localPrefs, onPrefsWritten } from "../stores/localPrefs";
import type { WindowRole } from "./windowRole";

// A store that joins the sync later adds its members here and in `applyState`.
export const syncKeys = ["config", "presets", "statuses", "update"] as const;
export type SyncKey = (typeof syncKeys)[number];
type SyncState = Partial<Pick<AppState, SyncKey>>;

export type SyncMessage = { from: WindowRole; request: true } | { from: WindowRole; state: SyncState };

export const SYNC_EVENT = "store_sync";

function pick(s: AppState): Pick<AppState, SyncKey> {
  return { config: s.config, presets: s.presets, statuses: s.statuses, update: s.update };
}

type SyncBridge = Pick<Bridge, "listen" | "emit">;

export async function startStoreSync(role: WindowRole, bridge: SyncBridge | null = getBridge()): Promise<() => void> {
  if (!bridge) throw new Error("no page bridge");
  // Posted at once, not from a later task: a window that closes right after a change (the settings window
  // on commit) would otherwise close before its message went out.
  const emit = (msg: SyncMessage) => {
    const failed = (e: unknown) => console.error("ウィンドウ間の同期に失敗", e);
    try {
      Promise.resolve(bridge.emit(SYNC_EVENT, msg)).catch(failed);
    } catch (e) {
      failed(e);
    }
  };
  let applying = false;

  const unlisten = await bridge.listen(SYNC_EVENT, (e) => {
    const msg = e.payload as Partial<{ from: unknown; request: unknown; state: unknown }> | null;
    if (!msg || typeof msg !== "object" || msg.from === role) return;
    if (msg.request === true) {
      if (role === "main") emit({ from: "main", state: pick(appStore.getState()) });
      return;
    }
    if (!msg.state || typeof msg.state !== "object") return;
    const incoming = msg.state as Record<string, unknown>;
    const patch: Record<string, unknown> = {};
    for (const k of syncKeys) if (k in incoming) patch[k] = incoming[k];
    const s = appStore.getState();
    // Edits in progress are never overwritten: the settings page offers the parked configuration.
    let parked: AppState["config"] | null = null;
    if (role === "settings" && "config" in patch && s.settingsDirty) {
      parked = patch.config as AppState["config"];
      delete patch.config;
    }
    applying = true;
    try {
      if (parked) s.setExternalConfig(parked);
      if (Object.keys(patch).length > 0) appStore.setState(patch as SyncState);
    } finally {
      applying = false;
    }
  });

  let previous = pick(appStore.getState());
  const unsubscribe = appStore.subscribe((s) => {
    const now = pick(s);
    const changed: SyncState = {};
    let any = false;
    for (const k of syncKeys)
      if (now[k] !== previous[k]) {
        (changed as Record<string, unknown>)[k] = now[k];
        any = true;
      }
    previous = now;
    if (any && !applying) emit({ from: role, state: changed });
  });

  if (role === "settings") emit({ from: "settings", request: true });

  return () => {
    unlisten();
    unsubscribe();
  };
}

// The roots' hook: a setup that completes after its window went is undone at once.
export function useStoreSync(role: WindowRole): void {
  useEffect(() => {
    if (!getBridge()) return;
    let gone = false;
    let undo: (() => void) | null = null;
    startStoreSync(role).then(
      (u) => {
        if (gone) u();
        else undo = u;
      },
      (e) => console.error("ウィンドウ間の同期に失敗", e),
    );
    return () => {
      gone = true;
      undo?.();
    };
  }, [role]);
}

// Display preferences of this device: a write in one window reloads every window ("local_prefs_changed";
// the storage event covers the other windows too, the shell event also the writer's own views).
export async function startLocalPrefsSync(bridge: SyncBridge | null = getBridge()): Promise<() => void> {
  if (!bridge) return () => {};
  const stopWrites = onPrefsWritten(() => {
    Promise.resolve()
      .then(() => bridge.emit("local_prefs_changed", null))
      .catch(() => {});
  });
  try {
    const unlisten = await bridge.listen("local_prefs_changed", () => localPrefs.getState().reload());
    return () => {
      stopWrites();
      unlisten();
    };
  } catch (e) {
    stopWrites();
    throw e;
  }
}
