// Whether the event socket is open. Only the browser's transport writes it; the banner reads it.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface ConnectionState {
  connected: boolean;
}

export const connectionStore = createStore<ConnectionState>(() => ({ connected: true }));

export function useConnected(): boolean {
  return useStore(connectionStore, (s) => s.connected);
}
