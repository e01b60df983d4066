import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RadioConfig, WaterfallEvent } from "../../../lib/transport";
import type { Marker } from "../../../lib/waterfall";
import { installFakeCanvas } from "../../../testing/fakeCanvas";
import { PENDING_ROWS, WaterfallHistory } from "./history";
import { registerWaterfall, routeWaterfall } from "./routeWaterfall";
import { WaterfallView } from "./WaterfallView";

afterEach(() => vi.unstubAllGlobals());

const radio = { id: "r1", label: "試験受信機", center_hz: 158_000_000, sample_rate: 2_048_000, monitored: [] } as RadioConfig;

function row(n: number, radio_id = "r1"): WaterfallEvent {
  return { type: "waterfall", radio_id, seq: 0, center_hz: 158_000_000, span_hz: 2_048_000, bins: Array.from({ length: n }, (_, i) => -90 + (i % 50)) };
}

function marker(id: string, freqHz: number, active: boolean, extra: Partial<Marker> = {}): Marker {
  return { id, freqHz, label: id.toUpperCase(), name: `名 ${id}`, dir: "down", active, voice: false, ...extra };
}

// A 2D context that keeps pixels, for the copies and puts the history makes: no scaling, "copy" compositing.
function installPixelCanvas() {
  const images = new Map<HTMLCanvasElement, Uint8ClampedArray>();
  const context = (canvas: HTMLCanvasElement) => {
    const pixels = () => {
      let p = images.get(canvas);
      if (!p) images.set(canvas, (p = new Uint8ClampedArray(canvas.width * canvas.height * 4)));
      return p;
    };
    return {
      canvas,
      globalCompositeOperation: "copy",
      createImageData: (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
      drawImage(src: HTMLCanvasElement, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number) {
        const from = images.get(src) ?? new Uint8ClampedArray(src.width * src.height * 4);
        const to = new Uint8ClampedArray(canvas.width * canvas.height * 4); // "copy": the rest is cleared
        for (let y = 0; y < sh; y++)
          to.set(from.subarray(((sy + y) * src.width + sx) * 4, ((sy + y) * src.width + sx + sw) * 4), ((dy + y) * canvas.width + dx) * 4);
        images.set(canvas, to);
      },
      putImageData(img: ImageData, dx: number, dy: number, x0 = 0, y0 = 0, w = img.width, h = img.height) {
        const to = pixels();
        for (let y = y0; y < y0 + h; y++)
          to.set(img.data.subarray((y * img.width + x0) * 4, (y * img.width + x0 + w) * 4), ((dy + y) * canvas.width + dx + x0) * 4);
      },
    } as never;
  };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    return context(this);
  });
  return images;
}

describe("history", () => {
  it("moves the rows that came since the last read in with one copy and one put, and starts anew at a new width", () => {
    const calls = installFakeCanvas();
    const h = new WaterfallHistory([-90, -30]);
    h.push(row(2048).bins);
    const a = h.canvas!;
    h.push(row(2048).bins);
    h.push(row(2048).bins);
    h.push(row(2048).bins);
    expect(calls).toHaveLength(2);
    const b = h.canvas!;
    expect(b).not.toBe(a);
    // three rows: the rows 0..1020 of the newest image go to 3..1023 of the other, then the three go on top
    expect(calls.map((c) => [c.canvas, c.op, c.args[0]])).toEqual([
      [a, "drawImage", b],
      [a, "putImageData", expect.anything()],
      [b, "drawImage", a],
      [b, "putImageData", expect.anything()],
    ]);
    expect(calls[2].args.slice(1)).toEqual([0, 0, 2048, 1021, 0, 3, 2048, 1021]);
    expect(calls[3].args.slice(1)).toEqual([0, 3 - PENDING_ROWS, 0, PENDING_ROWS - 3, 2048, 3]);
    expect(h.canvas).toBe(b);
    expect(calls).toHaveLength(4);
    expect(h.rows).toBe(4);
    h.push(row(1024).bins);
    expect(h.canvas).not.toBe(a);
    expect(h.canvas).not.toBe(b);
    expect(h.canvas!.width).toBe(1024);
    expect(h.canvas!.height).toBe(1024);
    expect(h.rows).toBe(1);
  });

  it("gives the image of one row at a time whenever it is read, also with more rows than it holds back", () => {
    const images = installPixelCanvas();
    const rows = Array.from({ length: 3 * PENDING_ROWS + 5 }, (_, k) => Array.from({ length: 16 }, (_, i) => -90 + ((i * 7 + k * 13) % 61)));
    const one = new WaterfallHistory([-90, -30]);
    const batched = new WaterfallHistory([-90, -30]);
    let k = 0;
    // reads after 1, 2, 3, ... rows: batches of every size, and one past what is held back
    for (let size = 1; k < rows.length; size = size === 10 ? PENDING_ROWS + 1 : size + 1) {
      for (const r of rows.slice(k, k + size)) {
        one.push(r);
        void one.canvas;
        batched.push(r);
      }
      k += size;
      expect(images.get(batched.canvas!), `after ${k} rows`).toEqual(images.get(one.canvas!));
    }
    expect(batched.rows).toBe(rows.length);
    // the newest row on top: a row of its own drawn last shows in row 0 alone
    const top = images.get(batched.canvas!)!;
    expect(Array.from(top.slice(0, 4))).not.toEqual(Array.from(top.slice(16 * 4, 16 * 4 + 4)));
  });

  it("colours the row from the followed range", () => {
    installFakeCanvas();
    const h = new WaterfallHistory([0, 100]);
    const bins = new Array(100).fill(0);
    bins[99] = 1000;
    h.push(bins);
    // the high end moved a tenth of the way to 1000: 190
    expect(h.range[1]).toBeCloseTo(190);
  });
});

describe("routing", () => {
  it("drops a row for a receiver without a view and hands the others to their view", () => {
    const got: string[] = [];
    routeWaterfall(row(4, "nobody"));
    const off = registerWaterfall("r9", (e) => got.push(e.radio_id));
    routeWaterfall(row(4, "r9"));
    routeWaterfall(row(4, "r8"));
    off();
    routeWaterfall(row(4, "r9"));
    expect(got).toEqual(["r9"]);
  });
});

function setup(markers: Marker[], extra: { clock?: () => number } = {}) {
  const calls = installFakeCanvas();
  const frames: (() => void)[] = [];
  const onMarkerClick = vi.fn();
  const utils = render(
    <WaterfallView radio={radio} dbRange={[-90, -30]} markers={markers} onMarkerClick={onMarkerClick} scheduleFrame={(f) => frames.push(f)} {...extra} />,
  );
  const image = screen.getByRole("img");
  const box = image.parentElement!;
  return { calls, frames, onMarkerClick, image, box, ...utils };
}

const shown = () => screen.getByTitle("ホイールで拡大縮小・ドラッグで移動・ダブルクリックで監視範囲に戻る").textContent;

describe("waterfall view", () => {
  it("shows the whole band undarkened in mode monitored with no monitored channel", () => {
    setup([marker("d1", 158_125_000, false)]);
    expect(shown()).toBe("表示 2.048 MHz");
    expect(screen.queryAllByTestId("wf-dark")).toEqual([]);
    expect(screen.getByRole("button", { name: "監視範囲" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText(/中心 158.0 MHz · 幅 2.048 MHz/)).toBeInTheDocument();
  });

  it("frames and darkens around the monitored channels; 全体 shows the band", () => {
    setup([marker("v1", 157_875_000, true), marker("d1", 158_125_000, true)]);
    expect(shown()).toBe("表示 281.3 kHz");
    expect(screen.getAllByTestId("wf-dark").length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "全体" }));
    expect(shown()).toBe("表示 2.048 MHz");
    expect(screen.getByRole("button", { name: "全体" })).toHaveAttribute("aria-pressed", "true");
  });

  it("names markers by their title and hands a click to the callback; a display-only marker is inert", () => {
    const { onMarkerClick } = setup([marker("d1", 158_125_000, true), marker("v1", 157_875_000, false, { voice: true }), marker("u1", 158_375_000, false)]);
    fireEvent.click(screen.getByRole("button", { name: "全体" }));
    const d1 = screen.getByRole("button", { name: "名 d1 158.125 MHz（受信帯域 ±2.4 kHz）— 監視中（クリックで外す）" });
    fireEvent.click(d1);
    fireEvent.click(screen.getByRole("button", { name: /名 u1 .*— クリックで監視/ }));
    expect(screen.getByRole("button", { name: /名 v1 .*— 表示のみ/ })).toBeDisabled();
    expect(onMarkerClick.mock.calls).toEqual([["d1"], ["u1"]]);
  });

  it("does not move on a 2 px drag in mode monitored, and does in mode custom", () => {
    const { box } = setup([marker("d1", 158_125_000, true)]);
    const before = shown();
    const drag = (dx: number) => {
      fireEvent.pointerDown(box, { button: 0, pointerId: 1, clientX: 500 });
      fireEvent.pointerMove(box, { pointerId: 1, clientX: 500 + dx });
      fireEvent.pointerUp(box, { pointerId: 1, clientX: 500 + dx });
    };
    drag(2);
    expect(screen.getByRole("button", { name: "監視範囲" })).toHaveAttribute("aria-pressed", "true");
    const label = () => screen.getByRole("img").getAttribute("aria-label");
    const start = label();
    // zoom out once with the wheel: now custom
    fireEvent.wheel(box, { deltaY: 100, clientX: 500 });
    expect(screen.getByRole("button", { name: "監視範囲" })).toHaveAttribute("aria-pressed", "false");
    expect(shown()).not.toBe(before);
    const custom = label();
    expect(custom).not.toBe(start);
    drag(2);
    expect(label()).not.toBe(custom);
    // a double click returns to the monitored range
    fireEvent.doubleClick(box);
    expect(label()).toBe(start);
  });

  it("pans with a 3 px drag from mode monitored, by the dragged share of the view", () => {
    const { box } = setup([marker("d1", 158_125_000, true)]);
    // monitored view: 158.125 MHz ± 15625 Hz = 31250 Hz wide over 1000 px
    fireEvent.pointerDown(box, { button: 0, pointerId: 1, clientX: 500 });
    fireEvent.pointerMove(box, { pointerId: 1, clientX: 400 });
    expect(screen.getByRole("img").getAttribute("aria-label")).toContain("（158.1125〜158.14375 MHz）");
  });

  it("moves the view's centre to a click on the overview strip, and pans on a sideways wheel", () => {
    setup([marker("d1", 158_125_000, true)]);
    fireEvent.click(screen.getByTitle("窓全体のうち表示している範囲（クリックでそこへ移動）"), { clientX: 750 });
    const label = () => screen.getByRole("img").getAttribute("aria-label");
    expect(label()).toContain("（158.496375〜158.527625 MHz）");
    fireEvent.wheel(screen.getByRole("img").parentElement!, { deltaX: 100, deltaY: 10, clientX: 0 });
    expect(label()).toContain("（158.4995〜158.53075 MHz）");
  });

  it("pinches with two pointers and shows the hover readout with the marker under it", () => {
    const { box } = setup([marker("d1", 158_125_000, true)]);
    fireEvent.pointerMove(box, { pointerId: 1, clientX: 500 });
    expect(screen.getByTestId("wf-hover")).toHaveTextContent("158.125000 MHz · D1 ↓ 監視中");
    fireEvent.pointerDown(box, { button: 0, pointerId: 1, clientX: 400 });
    expect(screen.queryByTestId("wf-hover")).toBeNull();
    fireEvent.pointerDown(box, { button: 0, pointerId: 2, clientX: 600 });
    fireEvent.pointerMove(box, { pointerId: 2, clientX: 800 });
    // distance 200 -> 400: half the width, anchor 158.125 MHz moved under the new midpoint 600 px
    expect(shown()).toBe("表示 25 kHz");
  });

  it("coalesces the screen draw to one per frame and draws the viewed part with the pixel ratio", () => {
    const { calls, frames, image } = setup([]);
    frames.splice(0).forEach((f) => f());
    calls.splice(0);
    vi.stubGlobal("devicePixelRatio", 2);
    act(() => {
      for (let i = 0; i < 5; i++) routeWaterfall(row(1024));
    });
    expect(frames).toHaveLength(1);
    frames[0]();
    const draws = calls.filter((c) => c.canvas === image && c.op === "drawImage");
    expect(draws).toHaveLength(1);
    const [, sx, sy, sw, sh, dx, dy, dw, dh] = draws[0].args as number[];
    expect([sx, sy, sw, sh, dx, dy, dw, dh]).toEqual([0.5, 0, 1024, 160, 0, 0, 2000, 320]);
    expect((image as HTMLCanvasElement).width).toBe(2000);
    expect(image.dataset.rows).toBe("5");
  });

  it("sets the colour-range text at most every 500 ms", () => {
    let now = 0;
    setup([], { clock: () => now });
    const text = () => screen.getByTitle("色の範囲（受信レベルに自動で追従）").textContent;
    expect(text()).toBe("−90 … −30 dB");
    act(() => routeWaterfall(row(1024)));
    const first = text();
    expect(first).not.toBe("−90 … −30 dB");
    now = 499;
    for (let i = 0; i < 20; i++) act(() => routeWaterfall(row(1024)));
    expect(text()).toBe(first);
    now = 1000;
    act(() => routeWaterfall(row(1024)));
    expect(text()).not.toBe(first);
  });
});
