// Display choices of this device, kept in the page's local storage under "orvek." keys.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export type LogRows = "auto" | "one" | "two";
export type ConstellationView = "raw" | "eq";

export const prefKeys = {
  toolbarCollapsed: "orvek.toolbar.collapsed",
  logRows: "orvek.log.rows",
  channelsMonitoredOnly: "orvek.channels.monitoredOnly",
  constellationView: "orvek.constellation.view",
} as const;

export interface LocalPrefsState {
  toolbarCollapsed: boolean | null;
  logRows: LogRows;
  channelsMonitoredOnly: boolean;
  constellationView: ConstellationView;
  setToolbarCollapsed(v: boolean): void;
  setLogRows(v: LogRows): void;
  setChannelsMonitoredOnly(v: boolean): void;
  setConstellationView(v: ConstellationView): void;
  reload(): void;
}

// A storage that cannot be reached reads as absent.
function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function readPrefs() {
  const collapsed = read(prefKeys.toolbarCollapsed);
  const rows = read(prefKeys.logRows);
  return {
    toolbarCollapsed: collapsed === "1" ? true : collapsed === "0" ? false : null,
    logRows: (rows === "one" || rows === "two" ? rows : "auto") as LogRows,
    channelsMonitoredOnly: read(prefKeys.channelsMonitoredOnly) === "1",
    constellationView: (read(prefKeys.constellationView) === "raw" ? "raw" : "eq") as ConstellationView,
  };
}

// Called after every write the storage took (the desktop tells its other windows).
const written = new Set<() => void>();
export function onPrefsWritten(fn: () => void): () => void {
  written.add(fn);
  return () => written.delete(fn);
}

export const localPrefs = createStore<LocalPrefsState>()((set) => {
  // The choice holds for this page even when the storage refuses it; it is then lost on reload.
  const put = <K extends keyof ReturnType<typeof readPrefs>>(field: K, key: string, text: string, value: LocalPrefsState[K]) => {
    const stored = write(key, text);
    set({ [field]: value } as Partial<LocalPrefsState>);
    if (stored) written.forEach((fn) => fn());
  };
  return {
    ...readPrefs(),
    setToolbarCollapsed: (v) => put("toolbarCollapsed", prefKeys.toolbarCollapsed, v ? "1" : "0", v),
    setLogRows: (v) => put("logRows", prefKeys.logRows, v, v),
    setChannelsMonitoredOnly: (v) => put("channelsMonitoredOnly", prefKeys.channelsMonitoredOnly, v ? "1" : "0", v),
    setConstellationView: (v) => put("constellationView", prefKeys.constellationView, v, v),
    reload: () => set(readPrefs()),
  };
});

const watched = new Set<string>(Object.values(prefKeys));

// Another window or tab of the same page changed a key, or cleared the storage.
export function onStorage(e: StorageEvent): void {
  if (e.key === null || watched.has(e.key)) localPrefs.getState().reload();
}

if (typeof window !== "undefined") window.addEventListener("storage", onStorage);

export function useLocalPrefs<T>(selector: (s: LocalPrefsState) => T): T {
  return useStore(localPrefs, selector);
}

export const NARROW_WIDTH = 640;
export const SHORT_HEIGHT = 500;

export function logRowCount(logRows: LogRows, windowWidth: number): 1 | 2 {
  return logRows === "two" || (logRows === "auto" && windowWidth < NARROW_WIDTH) ? 2 : 1;
}
