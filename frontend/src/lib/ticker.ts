// The page clock of the views that redraw on their own time: the time now, and a repeating call. Tests put a
// hand-driven one in its place.

export interface Ticker {
  now: () => number;
  every: (ms: number, fn: () => void) => () => void;
}

export const pageTicker: Ticker = {
  now: () => Date.now(),
  every: (ms, fn) => {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};
