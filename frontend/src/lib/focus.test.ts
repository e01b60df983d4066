import { afterEach, describe, expect, it, vi } from "vitest";
import { isCoarsePointer, isTextEntryFocused, isTextField } from "./focus";

afterEach(() => {
  document.body.innerHTML = "";
});

function make(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.body.firstElementChild as HTMLElement;
}

describe("text entry detection", () => {
  it.each([
    ['<input type="text">', true, true],
    ['<input type="search">', true, true],
    ['<input type="number">', true, true],
    ["<textarea></textarea>", true, true],
    ['<input type="checkbox">', false, false],
    ['<input type="range">', false, false],
    ['<input type="radio">', false, true],
    ['<input type="color">', false, true],
    ['<div contenteditable="true" tabindex="0"></div>', true, true],
    ["<button>b</button>", false, false],
  ])("%s: focused entry %s, text field %s", (html, entry, field) => {
    const el = make(html);
    el.focus();
    expect(isTextEntryFocused()).toBe(entry);
    expect(isTextField(el)).toBe(field);
  });

  it("an element inside an editable region is a text field unless marked not editable", () => {
    const el = make('<div contenteditable="true"><span id="a">a</span><span contenteditable="false"><b id="b">b</b></span></div>');
    expect(isTextField(el.querySelector("#a"))).toBe(true);
    expect(isTextField(el.querySelector("#b"))).toBe(false);
  });

  it("a media query that cannot be evaluated is not a coarse pointer", () => {
    vi.stubGlobal("matchMedia", () => {
      throw new Error("none");
    });
    expect(isCoarsePointer()).toBe(false);
    vi.unstubAllGlobals();
  });
});
