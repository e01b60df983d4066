import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { connectionStore } from "../lib/transport";
import { resetAppStore } from "../stores/appStore";
import { resetEventFeedForTests } from "../app/eventFeed";

// Every test starts from fresh stores.
afterEach(() => {
  cleanup();
  resetAppStore();
  resetEventFeedForTests();
  connectionStore.setState({ connected: true, signedOut: false });
});

// jsdom has no ResizeObserver; the dock only needs one to exist (it lays out at size 0 then).
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
