// Whether the event socket is open, and whether the server refused the login. Only the browser's transport
// writes it; the banner reads it.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface ConnectionState {
  connected: boolean;
  // The server answered 401: the saved login no longer holds (a new password after a restart). Retrying
  // cannot help, so the transport stops and the banner says how to sign in again.
  signedOut: boolean;
}

export const connectionStore = createStore<ConnectionState>(() => ({ connected: true, signedOut: false }));

export function useConnected(): boolean {
  return useStore(connectionStore, (s) => s.connected);
}

export function useSignedOut(): boolean {
  return useStore(connectionStore, (s) => s.signedOut);
}
