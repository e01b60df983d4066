// Speed figures on the browser's performance timeline, for the speed tests and a profile. The timeline keeps
// every measure until someone clears it, and a page stays open for days with a table drawn every second: once
// a name holds MEASURES_KEPT entries they are cleared. The count is read only every MEASURES_KEPT additions, so
// a reader that cleared the name itself and reads fewer entries than that never loses one.

export const MEASURES_KEPT = 1000;

const added = new Map<string, number>();

export function measure(name: string, start: number, end = performance.now()): void {
  performance.measure(name, { start, end });
  const n = (added.get(name) ?? 0) + 1;
  if (n < MEASURES_KEPT) {
    added.set(name, n);
    return;
  }
  added.set(name, 0);
  if (performance.getEntriesByName(name, "measure").length >= MEASURES_KEPT) performance.clearMeasures(name);
}
