import { afterEach, describe, expect, it } from "vitest";
import { MEASURES_KEPT, measure } from "./timeline";

const count = (name: string) => performance.getEntriesByName(name, "measure").length;

describe("measure", () => {
  afterEach(() => performance.clearMeasures());

  it("keeps a bounded number of entries of a name however long the page runs", () => {
    let most = 0;
    for (let i = 0; i < 5 * MEASURES_KEPT + 7; i++) {
      measure("render", performance.now());
      most = Math.max(most, count("render"));
    }
    expect(most).toBeLessThan(2 * MEASURES_KEPT);
    expect(count("render")).toBeGreaterThan(0);
  });

  it("loses none of the entries a reader counts after clearing the name itself", () => {
    // Whatever the page added before, a speed test clears the name, runs, and reads what the run added.
    for (const before of [0, 1, MEASURES_KEPT - 1, MEASURES_KEPT, 3 * MEASURES_KEPT - 5]) {
      for (let i = 0; i < before; i++) measure("table", performance.now());
      performance.clearMeasures("table");
      for (let i = 0; i < MEASURES_KEPT - 1; i++) measure("table", performance.now());
      expect(count("table"), `after ${before} earlier entries`).toBe(MEASURES_KEPT - 1);
    }
  });

  it("bounds each name on its own and keeps the span it was given", () => {
    for (let i = 0; i < MEASURES_KEPT - 1; i++) measure("a", 0, 1);
    for (let i = 0; i < 2 * MEASURES_KEPT; i++) measure("b", performance.now());
    expect(count("a")).toBe(MEASURES_KEPT - 1);
    const [first] = performance.getEntriesByName("a", "measure");
    expect([first.startTime, first.duration]).toEqual([0, 1]);
  });
});
