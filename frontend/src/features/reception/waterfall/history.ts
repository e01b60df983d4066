// The scrolling image of the last rows, one pixel per bin, newest row on top. A row costs one image copy,
// moving the rows down by one, and one putImageData of the row; colours are never recomputed for zooming or
// panning, which only change what part of this image goes to the screen. The copy goes between two
// canvases that swap roles: Chromium's software canvas copies a canvas onto itself through a snapshot of the
// whole image, about 25 times slower than a copy from another canvas.

import { HISTORY_ROWS, followRange, waterfallColorInto } from "../../../lib/waterfall";

export type CanvasMaker = () => HTMLCanvasElement;

interface Surface {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
}

export class WaterfallHistory {
  width = 0;
  rows = 0;
  range: [number, number];
  private front: Surface | null = null;
  private back: Surface | null = null;
  private row: ImageData | null = null;
  private sorted = new Float64Array(0);

  constructor(
    range: readonly [number, number],
    private readonly make: CanvasMaker = () => document.createElement("canvas"),
  ) {
    this.range = [range[0], range[1]];
  }

  // The image with the newest row on top.
  get canvas(): HTMLCanvasElement | null {
    return this.front?.canvas ?? null;
  }

  private surface(n: number): Surface | null {
    const canvas = this.make();
    canvas.width = n;
    canvas.height = HISTORY_ROWS;
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    // The copy replaces what the other image held, transparent rows of a young history included.
    ctx.globalCompositeOperation = "copy";
    return { canvas, ctx };
  }

  push(bins: ArrayLike<number>): void {
    const n = bins.length;
    if (n === 0) return;
    if (!this.front || this.width !== n) {
      this.front = this.surface(n);
      this.back = this.surface(n);
      this.width = n;
      this.row = this.front ? this.front.ctx.createImageData(n, 1) : null;
      this.sorted = new Float64Array(n);
      this.rows = 0;
    }
    const front = this.front;
    const back = this.back;
    const row = this.row;
    if (!front || !back || !row) return;
    back.ctx.drawImage(front.canvas, 0, 0, n, HISTORY_ROWS - 1, 0, 1, n, HISTORY_ROWS - 1);
    this.range = followRange(this.range, bins, undefined, this.sorted);
    const [lo, hi] = this.range;
    const d = row.data;
    for (let i = 0, p = 0; i < n; i++, p += 4) {
      waterfallColorInto(d, p, bins[i], lo, hi);
      d[p + 3] = 255;
    }
    back.ctx.putImageData(row, 0, 0);
    this.front = back;
    this.back = front;
    this.rows++;
  }
}
