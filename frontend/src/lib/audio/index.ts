// The page's one audio engine and its listener's controls, created when the page loads.

import { getTransport } from "../transport";
import { AudioEngine } from "./engine";
import { createAudioOutput } from "./output";

export * from "./engine";
export * from "./output";

export const audioEngine = new AudioEngine();

const output = createAudioOutput({
  engine: audioEngine,
  transport: getTransport,
  storage: () => (typeof window === "undefined" ? null : window.localStorage),
  clock: { now: () => performance.now(), setTimeout: (fn, ms) => setTimeout(fn, ms) },
});

export const {
  onAudioEvent,
  activeAudioChannels,
  onAudioChange,
  masterMuted,
  setMasterMuted,
  masterVolume,
  setMasterVolume,
  trackPrefs,
  setTrackPrefs,
  outputDeviceState,
  selectOutputDevice,
  startAudioOutput,
} = output;
