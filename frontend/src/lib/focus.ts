// Which element takes typed keys, so that page-wide key handlers keep out of the way.

const notTextInputs = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"]);

export function isTextEntryFocused(): boolean {
  const el = document.activeElement;
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !notTextInputs.has(el.type);
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  const attr = el.getAttribute("contenteditable");
  return attr !== null && attr !== "false";
}

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return el.type !== "range" && el.type !== "checkbox";
  const region = el.closest("[contenteditable]");
  return !!region && region.getAttribute("contenteditable") !== "false";
}

export function isCoarsePointer(): boolean {
  try {
    return window.matchMedia("(pointer: coarse)").matches;
  } catch {
    return false;
  }
}
