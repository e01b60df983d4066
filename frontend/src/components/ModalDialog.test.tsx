import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HintTip } from "./HintTip";
import { MODAL_Z } from "./layers";
import { ModalDialog } from "./ModalDialog";

// A page with a hint, a button that opens the dialog, and the dialog with a hint and two buttons of its own.
function Page({ onClose = () => {}, escape = true }: { onClose?: () => void; escape?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <HintTip text="ページの説明">ページの用語</HintTip>
      <button onClick={() => setOpen(true)}>開く</button>
      <button>ページのボタン</button>
      {open && (
        <ModalDialog
          label="試しの窓"
          escape={escape}
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          <HintTip text="窓の説明">窓の用語</HintTip>
          <button>一つ目</button>
          <button>最後</button>
        </ModalDialog>
      )}
    </div>
  );
}

const escape = () => {
  const ev = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  act(() => {
    document.activeElement?.dispatchEvent(ev);
  });
  return ev;
};

describe("layers of the page", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a hint of the page open when a dialog opens closes, and none opens under it", () => {
    render(<Page />);
    const term = screen.getByText("ページの用語");
    fireEvent.mouseEnter(term);
    act(() => vi.advanceTimersByTime(100));
    expect(screen.getByRole("tooltip")).toHaveTextContent("ページの説明");
    fireEvent.click(screen.getByText("開く"));
    expect(screen.queryByRole("tooltip")).toBeNull();
    // the pointer resting on the term: its hover ends after the dialog came
    fireEvent.mouseLeave(term);
    fireEvent.mouseEnter(term);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(screen.getByRole("dialog", { name: "試しの窓" })).toBeInTheDocument();
  });

  it("the dialog's own hint opens in its layer, and Escape closes the hint before the dialog", () => {
    const onClose = vi.fn();
    render(<Page onClose={onClose} />);
    fireEvent.click(screen.getByText("開く"));
    const dialog = screen.getByRole("dialog", { name: "試しの窓" });
    const layer = dialog.parentElement!;
    expect(layer.style.zIndex).toBe(String(MODAL_Z));
    expect(layer.parentElement).toBe(document.body);
    act(() => screen.getByText("窓の用語").focus());
    const tip = screen.getByRole("tooltip");
    expect(tip).toHaveTextContent("窓の説明");
    expect(layer.contains(tip)).toBe(true);
    const first = escape();
    expect(first.defaultPrevented).toBe(true);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a dialog that keeps Escape out leaves it to the page", () => {
    const onClose = vi.fn();
    render(<Page onClose={onClose} escape={false} />);
    fireEvent.click(screen.getByText("開く"));
    const seen = vi.fn();
    const l = (e: KeyboardEvent) => seen(e.defaultPrevented);
    document.addEventListener("keydown", l);
    escape();
    document.removeEventListener("keydown", l);
    expect(seen).toHaveBeenCalledWith(false);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });
});

describe("the focus of a modal dialog", () => {
  it("opens focused, comes back from the page, goes round at both ends and returns to the opener", () => {
    render(<Page />);
    const opener = screen.getByText("開く");
    act(() => opener.focus());
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "試しの窓" });
    expect(document.activeElement).toBe(dialog);

    const last = screen.getByText("最後");
    act(() => last.focus());
    act(() => screen.getByText("ページのボタン").focus());
    expect(document.activeElement).toBe(last);

    const [start, end] = [...dialog.parentElement!.querySelectorAll<HTMLElement>("[data-focus-guard]")];
    act(() => end.focus());
    expect(document.activeElement).toBe(screen.getByText("窓の用語"));
    act(() => start.focus());
    expect(document.activeElement).toBe(last);

    escape();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
