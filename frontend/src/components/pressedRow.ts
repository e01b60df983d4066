// A click on a list that moves under the pointer: records arriving on top push every row down while the button
// is held, so the row under the pointer when it comes up is another one, and the browser's click then lands on
// the list itself. The row chosen is the one that was pressed: remembered when the button goes down, taken when
// it comes up where it went down. A click from the keyboard (no pointer) still chooses its own row.

import { useRef, type MouseEvent, type PointerEvent } from "react";

// Farther than this between down and up is a drag (selecting text, scrolling by touch), not a click.
const SLOP_PX = 6;

// What a row of such a list carries.
export interface RowPress {
  onPointerDown(e: PointerEvent): void;
  onClick(e: MouseEvent): void;
}

export function usePressedRow<T>(choose: (row: T) => void) {
  const pressed = useRef<{ row: T; id: number; x: number; y: number } | null>(null);
  const chooseRef = useRef(choose);
  chooseRef.current = choose;

  const row = (r: T): RowPress => ({
    onPointerDown: (e: PointerEvent) => {
      pressed.current = e.button === 0 && e.isPrimary !== false ? { row: r, id: e.pointerId, x: e.clientX, y: e.clientY } : null;
    },
    // A pointer's click was taken by its release; this is the keyboard's (Enter or Space on the row's button).
    onClick: (e: MouseEvent) => {
      if (e.detail === 0) chooseRef.current(r);
    },
  });

  const list = {
    onPointerUp: (e: PointerEvent) => {
      const p = pressed.current;
      pressed.current = null;
      if (!p || p.id !== e.pointerId || Math.hypot(e.clientX - p.x, e.clientY - p.y) > SLOP_PX) return;
      chooseRef.current(p.row);
    },
    onPointerCancel: () => {
      pressed.current = null;
    },
  };

  return { row, list };
}
