// Touch on the dock's tab strips: a long press arms a tab for dragging, a swipe scrolls the strip and glides on.
// Mouse pointers are left alone.

export const SCROLL_SLOP_PX = 8;
export const SAMPLE_SPAN_MS = 100;
export const FLING_DECAY = 0.996;
export const FLING_STOP = 0.02;
export const VIBRATE_MS = 30;

const TAB = ".dv-tab";
const STRIP = ".dv-tabs-container:not(.dv-tabs-container-vertical)";

interface Tracking {
  pointerId: number;
  tab: HTMLElement | null;
  strip: HTMLElement;
  x: number;
  y: number;
  scroll0: number;
  scrolling: boolean;
  samples: { t: number; x: number }[];
}

// Velocity of a release in px/ms from the kept move samples; null when they span no time.
export function releaseVelocity(samples: readonly { t: number; x: number }[]): number | null {
  if (samples.length < 2) return null;
  const a = samples[0];
  const b = samples[samples.length - 1];
  return b.t > a.t ? (b.x - a.x) / (b.t - a.t) : null;
}

// One frame of a fling: the strip moves by -v·dt and the speed decays by 0.996 per ms.
export function flingStep(v: number, dt: number): { dx: number; v: number } {
  return { dx: -v * dt, v: v * Math.pow(FLING_DECAY, dt) };
}

// Moves a strip and tells the dock at once: the dock's own scrollbar keeps the strip's offset from its last
// scroll event and writes it back at its next frame, so on a busy page a move made before that event came was
// undone, frame after frame (a glide stood still).
export function scrollStrip(strip: HTMLElement, left: number): void {
  strip.scrollLeft = left;
  strip.dispatchEvent(new Event("scroll"));
}

let installed = false;

export function installTabStripTouch(doc: Document = document): void {
  if (installed) return;
  installed = true;
  const win = doc.defaultView ?? window;
  let track: Tracking | null = null;
  let fling: number | null = null;
  let armedByMenu = false;

  const stopFling = () => {
    if (fling !== null) win.cancelAnimationFrame(fling);
    fling = null;
  };

  doc.addEventListener(
    "contextmenu",
    (e) => {
      const tab = (e.target as Element | null)?.closest?.(TAB);
      if (!tab) return;
      e.preventDefault();
      armedByMenu = true;
      tab.dispatchEvent(new CustomEvent("orvek-drag-arm"));
    },
    true,
  );

  doc.addEventListener("orvek-drag-armed", () => {
    if (!armedByMenu) win.navigator.vibrate?.(VIBRATE_MS);
  });

  doc.addEventListener(
    "pointerdown",
    (e) => {
      if (e.pointerType === "mouse") return;
      stopFling();
      armedByMenu = false;
      const target = e.target as Element | null;
      const strip = target?.closest?.<HTMLElement>(STRIP);
      if (!strip) {
        track = null;
        return;
      }
      track = {
        pointerId: e.pointerId,
        tab: target!.closest<HTMLElement>(TAB),
        strip,
        x: e.clientX,
        y: e.clientY,
        scroll0: strip.scrollLeft,
        scrolling: false,
        samples: [],
      };
    },
    true,
  );

  doc.addEventListener(
    "pointermove",
    (e) => {
      const t = track;
      if (!t || e.pointerId !== t.pointerId) return;
      if (!t.scrolling) {
        // The armed tab's drag wins over scrolling.
        if (t.tab?.classList.contains("orvek-drag-armed")) {
          track = null;
          return;
        }
        if (Math.hypot(e.clientX - t.x, e.clientY - t.y) <= SCROLL_SLOP_PX) return;
        t.scrolling = true;
      }
      scrollStrip(t.strip, t.scroll0 - (e.clientX - t.x));
      // A busy page gets several moves in one event: each keeps its own time, so the release speed stays true.
      const moves = e.getCoalescedEvents?.() ?? [];
      for (const m of moves.length > 0 ? moves : [e]) t.samples.push({ t: m.timeStamp, x: m.clientX });
      while (t.samples.length > 2 && t.samples[t.samples.length - 1].t - t.samples[0].t > SAMPLE_SPAN_MS) t.samples.shift();
    },
    true,
  );

  doc.addEventListener(
    "pointerup",
    (e) => {
      const t = track;
      if (!t || e.pointerId !== t.pointerId) return;
      track = null;
      if (!t.scrolling) return;
      let v = releaseVelocity(t.samples);
      if (v === null) return;
      let last = win.performance.now();
      const frame = (now: number) => {
        const step = flingStep(v!, Math.max(0, now - last));
        last = now;
        scrollStrip(t.strip, t.strip.scrollLeft + step.dx);
        v = step.v;
        fling = Math.abs(v) < FLING_STOP ? null : win.requestAnimationFrame(frame);
      };
      fling = win.requestAnimationFrame(frame);
    },
    true,
  );

  doc.addEventListener(
    "pointercancel",
    (e) => {
      if (track && e.pointerId === track.pointerId) track = null;
    },
    true,
  );
}
