// A term with a help text: dotted underline and help cursor; hover opens the tooltip after 100 ms, focus at once.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { popScroll, usePopover } from "./usePopover";

export const HOVER_DELAY_MS = 100;

export function HintTip({ text, children, className = "" }: { text: string; children: ReactNode; className?: string }) {
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const id = useId();
  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const close = () => {
    cancel();
    setOpen(false);
  };
  const { anchorRef, popRef, style, portal } = usePopover<HTMLSpanElement>(open, close);
  // A press focuses the term before its click: the click alone decides then, so that it can close as well.
  const pressing = useRef(false);
  useEffect(() => cancel, []);

  return (
    <>
      <span
        ref={anchorRef}
        tabIndex={0}
        aria-describedby={open ? id : undefined}
        className={`cursor-help underline decoration-dotted underline-offset-2 ${className}`}
        onMouseEnter={() => {
          cancel();
          timer.current = setTimeout(() => {
            timer.current = null;
            setOpen(true);
          }, HOVER_DELAY_MS);
        }}
        onMouseLeave={close}
        onMouseDown={() => {
          pressing.current = true;
        }}
        onFocus={() => {
          if (pressing.current) return;
          cancel();
          setOpen(true);
        }}
        onBlur={close}
        onClick={(e) => {
          e.preventDefault();
          e.stopPropagation();
          pressing.current = false;
          cancel();
          setOpen((o) => !o);
        }}
      >
        {children}
      </span>
      {open &&
        portal(
          <div
            ref={popRef}
            id={id}
            role="tooltip"
            style={{ ...style, maxWidth: "min(20rem, calc(100vw - 16px))" }}
            className={`${popScroll} whitespace-pre-wrap break-words rounded border border-neutral-600 bg-neutral-900 px-2 py-1 text-xs text-neutral-200 shadow-lg`}
          >
            {text}
          </div>,
        )}
    </>
  );
}
