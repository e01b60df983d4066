// Receiver id -> the row handler of the view that shows it; a row for a receiver without a view is dropped.

import type { WaterfallEvent } from "../../../lib/transport";

export type RowHandler = (e: WaterfallEvent) => void;

const handlers = new Map<string, RowHandler>();

export function registerWaterfall(radioId: string, handler: RowHandler): () => void {
  handlers.set(radioId, handler);
  return () => {
    if (handlers.get(radioId) === handler) handlers.delete(radioId);
  };
}

export function routeWaterfall(e: WaterfallEvent): void {
  handlers.get(e.radio_id)?.(e);
}
