// Receivers of the high-rate event kinds, which never touch the store. The views that draw them register
// themselves here; until one does, the events end here.

import type { AudioEvent, EngineEvent, WaterfallEvent } from "../lib/transport";
import { onAudioEvent } from "../lib/audio";

type Sink<E> = (e: E) => void;

export const fastPath: {
  waterfall: Sink<WaterfallEvent>;
  audio: Sink<AudioEvent>;
  rxQuality: Sink<Extract<EngineEvent, { type: "rx_quality" }>>;
  constellation: Sink<Extract<EngineEvent, { type: "constellation" }>>;
} = {
  waterfall: () => {},
  audio: (e) => onAudioEvent(e),
  rxQuality: () => {},
  constellation: () => {},
};
