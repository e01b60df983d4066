// Routes the engine events: the high-rate kinds straight to their views, every other kind to the store in
// batches of at most 50 ms, so the store changes at most once per batch whatever the event rate.

import { getTransport, type EngineEvent } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { liveStats, type QualityEvent } from "../lib/liveStats";
import { routeWaterfall } from "../features/reception/waterfall/routeWaterfall";
import { constellationStore, type ConstellationEvent } from "../features/constellation/constellationStore";
import { fastPath } from "./fastPath";

export const BATCH_MS = 50;

export interface FeedTimers {
  setTimeout: (fn: () => void, ms: number) => unknown;
}

let running = false;

export function createEventRouter(
  onBatch: (batch: EngineEvent[]) => void,
  timers: FeedTimers = { setTimeout: (fn, ms) => setTimeout(fn, ms) },
): (e: EngineEvent) => void {
  let buffer: EngineEvent[] = [];
  return (e) => {
    switch (e.type) {
      case "waterfall":
        liveStats.spectrum(e);
        routeWaterfall(e);
        return;
      case "audio":
        fastPath.audio(e);
        return;
      case "rx_quality":
        liveStats.quality(e as QualityEvent);
        return;
      case "constellation":
        constellationStore.push(e as ConstellationEvent);
        return;
      default:
        break;
    }
    buffer.push(e);
    if (buffer.length === 1)
      timers.setTimeout(() => {
        const batch = buffer;
        buffer = [];
        onBatch(batch);
      }, BATCH_MS);
  };
}

export function startEventFeed(): void {
  if (running) return;
  running = true;
  const route = createEventRouter((batch) => appStore.getState().onEvents(batch));
  getTransport()
    .subscribe(route)
    .catch((e) => {
      console.error("subscribe に失敗", e);
      running = false;
    });
}

export function resetEventFeedForTests(): void {
  running = false;
}
