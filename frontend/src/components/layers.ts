// What stands over the page, in the order it opened: modal dialogs and pop-ups. Escape closes the top one only,
// and a dialog that opens closes the pop-ups under it, so that nothing of the page behind a dialog shows over
// it. Pop-ups and dialogs opened inside a dialog go into that dialog's own layer, above all of the page.

import { createContext, useContext } from "react";

// Pop-ups stand over every layer of the dock (its sashes at 99, its drop targets at 9999), a modal dialog over
// the page's pop-ups (its own pop-ups inside its layer), and toasts over everything: a failure is never hidden.
export const POPUP_Z = 10000;
export const MODAL_Z = 10001;
export const TOAST_Z = 10002;

export interface Layer {
  modal: boolean;
  // How many dialogs it stands in (a dialog counts itself).
  depth: number;
  // Whether Escape closes it; a layer that keeps Escape out leaves it to the page's own handlers.
  escape: boolean;
  close: () => void;
}

const stack: Layer[] = [];

function remove(layer: Layer): void {
  const i = stack.indexOf(layer);
  if (i >= 0) stack.splice(i, 1);
}

// Taken before every other handler of the page.
function onKey(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.isComposing) return;
  const top = stack[stack.length - 1];
  if (!top || !top.escape) return;
  e.preventDefault();
  // Below a dialog nothing else is for Escape; a pop-up's Escape only counts as handled.
  if (top.modal) e.stopPropagation();
  remove(top);
  top.close();
}

let listening = false;

// Puts the layer on top; the returned function takes it away again.
export function openLayer(layer: Layer): () => void {
  if (!listening) {
    window.addEventListener("keydown", onKey, true);
    listening = true;
  }
  if (layer.modal)
    for (const under of stack.filter((l) => !l.modal && l.depth < layer.depth)) {
      remove(under);
      under.close();
    }
  stack.push(layer);
  return () => remove(layer);
}

// The number of dialogs open.
export function modalDepth(): number {
  return stack.filter((l) => l.modal).length;
}

export function topModal(): Layer | null {
  for (let i = stack.length - 1; i >= 0; i--) if (stack[i].modal) return stack[i];
  return null;
}

// Where pop-ups of a part of the page go: the body (root null) or the layer of the dialog they open in.
export interface LayerPlace {
  root: HTMLElement | null;
  depth: number;
}

export const LayerContext = createContext<LayerPlace>({ root: null, depth: 0 });

export function useLayerPlace(): LayerPlace {
  return useContext(LayerContext);
}
