// A 2D context that records what is drawn, for jsdom, which has no canvas.

import { vi } from "vitest";

export interface CanvasCall {
  canvas: HTMLCanvasElement;
  op: string;
  args: unknown[];
}

export function installFakeCanvas(box = { width: 1000, height: 160 }) {
  const calls: CanvasCall[] = [];
  const contexts = new WeakMap<HTMLCanvasElement, unknown>();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    let ctx = contexts.get(this);
    if (!ctx) {
      const rec = (op: string) => (...args: unknown[]) => {
        calls.push({ canvas: this, op, args });
      };
      ctx = {
        canvas: this,
        imageSmoothingEnabled: false,
        globalCompositeOperation: "source-over",
        drawImage: rec("drawImage"),
        putImageData: rec("putImageData"),
        clearRect: rec("clearRect"),
        createImageData: (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
      };
      contexts.set(this, ctx);
    }
    return ctx as never;
  });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
    x: 0,
    y: 0,
    left: 0,
    top: 0,
    right: box.width,
    bottom: box.height,
    width: box.width,
    height: box.height,
    toJSON: () => ({}),
  } as DOMRect);
  return calls;
}
