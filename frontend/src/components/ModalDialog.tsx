// A modal dialog over the darkened page: the focus stays inside it (Tab and Shift+Tab go round its controls),
// the page behind neither shows over it nor takes the focus, and its own pop-ups open in its layer, above it.
// It is focused when it opens (unless a control of it took the focus itself) and gives the focus back to what
// had it when it closes.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { LayerContext, MODAL_Z, openLayer, topModal, useLayerPlace, type Layer } from "./layers";

const FOCUSABLE =
  'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]:not([contenteditable="false"])';

// The controls that Tab reaches inside `box`, in document order.
export function tabbables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      !el.closest("[inert]") &&
      (typeof el.checkVisibility !== "function" || el.checkVisibility({ visibilityProperty: true })),
  );
}

export interface ModalDialogProps {
  // The accessible name, or the id of the element that names the dialog.
  label?: string;
  labelledBy?: string;
  onClose: () => void;
  // Whether Escape closes it; when not, Escape goes on to the page's own handlers.
  escape?: boolean;
  // The dialog stands at the top of the window, or in its middle.
  place?: "top" | "middle";
  className?: string;
  children: ReactNode;
}

export function ModalDialog({ label, labelledBy, onClose, escape = true, place = "top", className = "", children }: ModalDialogProps) {
  const parent = useLayerPlace();
  const depth = parent.depth + 1;
  const box = useRef<HTMLDivElement>(null);
  const [popRoot, setPopRoot] = useState<HTMLDivElement | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // Taken while rendering, before a control of the dialog takes the focus.
  const [opener] = useState(() => document.activeElement);
  const layer = useRef<Layer | null>(null);
  // The control inside that had the focus last, to go back to when the focus strays.
  const lastInside = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    const me: Layer = { modal: true, depth, escape, close: () => closeRef.current() };
    layer.current = me;
    return openLayer(me);
  }, [depth, escape]);

  useEffect(() => {
    const b = box.current;
    if (b && !b.contains(document.activeElement)) b.focus();
    const onFocusIn = (e: FocusEvent) => {
      const t = e.target;
      const inLayer = t instanceof Node && !!b?.parentElement?.contains(t);
      if (inLayer) {
        if (t instanceof HTMLElement && b?.contains(t)) lastInside.current = t;
        return;
      }
      if (topModal() !== layer.current || !b) return;
      const back = lastInside.current?.isConnected ? lastInside.current : (tabbables(b)[0] ?? b);
      back.focus();
    };
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, [opener]);

  // Tab past either end comes round to the other: these two guards are the first and last stops of the layer.
  const wrapTo = (end: "first" | "last") => {
    const b = box.current;
    if (!b) return;
    const all = tabbables(b);
    (end === "first" ? all[0] : all[all.length - 1])?.focus();
    if (!b.contains(document.activeElement)) b.focus();
  };

  const inside = useMemo(() => ({ root: popRoot, depth }), [popRoot, depth]);
  const align = place === "top" ? "items-start overflow-auto p-4" : "items-center";
  return createPortal(
    <div
      className={`fixed inset-0 flex justify-center bg-black/60 ${align}`}
      style={{ zIndex: MODAL_Z }}
      // A press on the darkened page keeps the focus where it is.
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) e.preventDefault();
      }}
    >
      <div tabIndex={0} data-focus-guard onFocus={() => wrapTo("last")} />
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className={`outline-none ${className}`}
      >
        <LayerContext.Provider value={inside}>{children}</LayerContext.Provider>
      </div>
      <div ref={setPopRoot} />
      <div tabIndex={0} data-focus-guard onFocus={() => wrapTo("first")} />
    </div>,
    parent.root ?? document.body,
  );
}
