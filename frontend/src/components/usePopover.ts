// Placement and dismissal shared by every pop-up of the page: fixed position from the anchor's box, placed again
// on every window resize, closed by a press outside, by Escape and by a scroll that moves the anchor. A pop-up
// takes the room the window has on its side; only where that is too little does it scroll, with a scrollbar
// that shows (the class `popScroll`), so that entries past the edge are never hidden without a sign. It goes
// into the layer of the part of the page it opens in (`layers`): under a dialog over that part, over it inside.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { modalDepth, openLayer, POPUP_Z, useLayerPlace } from "./layers";

const MARGIN = 8;
const GAP = 4;
const MIN_BELOW = 120;

export interface Box {
  top: number;
  bottom: number;
  left: number;
}

export interface Placement {
  above: boolean;
  top?: number;
  bottom?: number;
  left: number;
  maxHeight: number;
}

// Below the anchor unless the space there is under 120 px and the space above is larger.
export function placePopover(anchor: Box, popWidth: number, viewport: { width: number; height: number }): Placement {
  const below = viewport.height - anchor.bottom - MARGIN;
  const above = anchor.top - MARGIN;
  const up = below < MIN_BELOW && above > below;
  const space = up ? above : below;
  const maxHeight = Math.max(0, space - GAP);
  const left = Math.max(MARGIN, Math.min(anchor.left, viewport.width - popWidth - MARGIN));
  return up
    ? { above: true, bottom: viewport.height - anchor.top + GAP, left, maxHeight }
    : { above: false, top: anchor.bottom + GAP, left, maxHeight };
}

// The scrolling box of a pop-up: scrolls up and down only, with a scrollbar that stays drawn (index.css).
export const popScroll = "orvek-pop-scroll overflow-y-auto overflow-x-hidden";

function contains(el: Element | null, target: EventTarget | null): boolean {
  return !!el && target instanceof Node && el.contains(target);
}

export function usePopover<A extends HTMLElement = HTMLElement, P extends HTMLElement = HTMLDivElement>(
  open: boolean,
  onClose: () => void,
) {
  const anchorRef = useRef<A>(null);
  const popRef = useRef<P>(null);
  const [style, setStyle] = useState<CSSProperties>({ position: "fixed", top: 0, left: 0, visibility: "hidden" });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const layer = useLayerPlace();
  const depth = layer.depth;

  const place = useCallback(() => {
    const a = anchorRef.current;
    if (!a) return;
    const r = a.getBoundingClientRect();
    const w = popRef.current?.getBoundingClientRect().width ?? 0;
    const p = placePopover(r, w, { width: window.innerWidth, height: window.innerHeight });
    setStyle({
      position: "fixed",
      left: p.left,
      top: p.top,
      bottom: p.bottom,
      maxHeight: p.maxHeight,
      // Over every layer of the dock, which a pop-up that takes the window's height reaches across.
      zIndex: POPUP_Z,
    });
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open, place]);

  // On the stack of layers, for Escape and for a dialog opening over it; one that would open under a dialog
  // (a hover that ends after the dialog came) closes before it is drawn.
  useLayoutEffect(() => {
    if (!open) return;
    if (modalDepth() > depth) {
      closeRef.current();
      return;
    }
    return openLayer({ modal: false, depth, escape: true, close: () => closeRef.current() });
  }, [open, depth]);

  useEffect(() => {
    if (!open) return;
    const outside = (t: EventTarget | null) => !contains(anchorRef.current, t) && !contains(popRef.current, t);
    const onPress = (e: Event) => {
      if (outside(e.target)) closeRef.current();
    };
    // Only a scroll that moves the anchor: a live list scrolling beside it (rows coming in, a panel resized)
    // leaves the pop-up where it belongs.
    const onScroll = (e: Event) => {
      const t = e.target;
      if (outside(t) && t instanceof Node && t.contains(anchorRef.current)) closeRef.current();
    };
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [open]);

  const root = layer.root;
  const portal = useCallback((node: ReactNode) => createPortal(node, root ?? document.body), [root]);
  return { anchorRef, popRef, style, place, portal };
}
