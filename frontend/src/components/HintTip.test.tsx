import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HintTip } from "./HintTip";
import { placePopover } from "./usePopover";

describe("pop-up placement", () => {
  const vp = { width: 1000, height: 800 };
  it.each([
    // The whole room below: 800 - 120 - 8 - 4.
    ["below with room", { top: 100, bottom: 120, left: 50 }, 200, { above: false, top: 124, left: 50, maxHeight: 668 }],
    // 800 - 700 - 8 = 92 below, under 120, and above is larger: opens upwards and takes all of it (680 - 8 - 4).
    ["above when below is short", { top: 680, bottom: 700, left: 50 }, 200, { above: true, bottom: 124, left: 50, maxHeight: 668 }],
    // 90 below and only 62 above: stays below, height limited to the space there minus 4.
    ["below when above is smaller still", { top: 70, bottom: 702, left: 50 }, 200, { above: false, top: 706, left: 50, maxHeight: 86 }],
    ["kept 8 px inside the right edge", { top: 100, bottom: 120, left: 900 }, 200, { above: false, top: 124, left: 792, maxHeight: 668 }],
    ["kept 8 px inside the left edge", { top: 100, bottom: 120, left: -30 }, 200, { above: false, top: 124, left: 8, maxHeight: 668 }],
    ["no negative height", { top: 0, bottom: 798, left: 10 }, 100, { above: false, top: 802, left: 10, maxHeight: 0 }],
  ])("%s", (_n, anchor, width, want) => {
    expect(placePopover(anchor, width, vp)).toEqual(want);
  });
});

describe("help term", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup() {
    const below = vi.fn();
    render(
      <div onClick={below} data-testid="around">
        <HintTip text="説明の文">用語</HintTip>
        <button>外</button>
        <div data-testid="beside" />
      </div>,
    );
    return { term: screen.getByText("用語"), below };
  }

  it("opens 100 ms after the pointer enters and closes when it leaves", () => {
    const { term } = setup();
    fireEvent.mouseEnter(term);
    act(() => vi.advanceTimersByTime(99));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip")).toHaveTextContent("説明の文");
    expect(term).toHaveAttribute("aria-describedby", screen.getByRole("tooltip").id);
    fireEvent.mouseLeave(term);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("a pointer that leaves before 100 ms opens nothing", () => {
    const { term } = setup();
    fireEvent.mouseEnter(term);
    act(() => vi.advanceTimersByTime(50));
    fireEvent.mouseLeave(term);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("opens at once on keyboard focus and closes on blur or Escape", () => {
    const { term } = setup();
    act(() => term.focus());
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
    act(() => term.blur());
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => term.focus());
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("a click toggles it and does not reach the element below", () => {
    const { term, below } = setup();
    fireEvent.mouseDown(term);
    fireEvent.click(term);
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
    fireEvent.click(term);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(below).not.toHaveBeenCalled();
  });

  it("closes on a press or a scroll outside", () => {
    const { term } = setup();
    fireEvent.click(term);
    fireEvent.pointerDown(screen.getByRole("button", { name: "外" }));
    expect(screen.queryByRole("tooltip")).toBeNull();
    for (const scroller of [document, screen.getByTestId("around")]) {
      fireEvent.click(term);
      fireEvent.scroll(scroller);
      expect(screen.queryByRole("tooltip")).toBeNull();
    }
  });

  it("stays open while a list beside it scrolls", () => {
    const { term } = setup();
    fireEvent.click(term);
    fireEvent.scroll(screen.getByTestId("beside"));
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
  });

  it("an Escape it takes is marked handled for page-wide listeners", () => {
    const { term } = setup();
    fireEvent.click(term);
    const seen = vi.fn();
    const l = (e: KeyboardEvent) => seen(e.defaultPrevented);
    document.addEventListener("keydown", l);
    fireEvent.keyDown(document.body, { key: "Escape" });
    document.removeEventListener("keydown", l);
    expect(seen).toHaveBeenCalledWith(true);
  });
});
