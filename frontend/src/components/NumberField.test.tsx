import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { NumberField } from "./NumberField";

function Bound({ initial, scale, spy }: { initial: number; scale?: number; spy: (v: number) => void }) {
  const [v, setV] = useState(initial);
  return (
    <>
      <NumberField
        ariaLabel="値"
        value={v}
        scale={scale}
        onValue={(n) => {
          spy(n);
          setV(n);
        }}
      />
      <button type="button" onClick={() => setV(158000000)}>
        外から
      </button>
    </>
  );
}

describe("NumberField", () => {
  it("stores the typed megahertz as whole hertz and keeps the typed text", () => {
    const spy = vi.fn();
    render(<Bound initial={352000000} scale={1_000_000} spy={spy} />);
    const box = screen.getByRole("textbox", { name: "値" });
    expect(box).toHaveValue("352");
    fireEvent.change(box, { target: { value: "352.52625" } });
    expect(spy).toHaveBeenLastCalledWith(352526250);
    expect(box).toHaveValue("352.52625");
    // A half-typed number is kept as typed, not rewritten from the stored value.
    fireEvent.change(box, { target: { value: "352.5262" } });
    expect(box).toHaveValue("352.5262");
    expect(spy).toHaveBeenLastCalledWith(352526200);
  });

  it("ignores text that is no number and shows the stored value again on leaving", () => {
    const spy = vi.fn();
    render(<Bound initial={352526250} scale={1_000_000} spy={spy} />);
    const box = screen.getByRole("textbox", { name: "値" });
    for (const text of ["abc", "", "  ", "1e999"]) fireEvent.change(box, { target: { value: text } });
    expect(spy).not.toHaveBeenCalled();
    fireEvent.blur(box);
    expect(box).toHaveValue("352.52625");
  });

  it("keeps unscaled numbers as typed, fractions included", () => {
    const spy = vi.fn();
    render(<Bound initial={0} spy={spy} />);
    fireEvent.change(screen.getByRole("textbox", { name: "値" }), { target: { value: " -1.25 " } });
    expect(spy).toHaveBeenLastCalledWith(-1.25);
  });

  it("rewrites the text when the value changes from outside", () => {
    render(<Bound initial={352526250} scale={1_000_000} spy={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "外から" }));
    expect(screen.getByRole("textbox", { name: "値" })).toHaveValue("158");
  });
});
