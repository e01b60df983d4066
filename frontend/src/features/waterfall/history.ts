// The scrolling image of the last rows: an off-screen canvas one pixel per bin, newest row on top. A row
// costs one self-copy of the image one pixel down and one putImageData of the row; colours are never
// recomputed for zooming or panning, which only change what part of this image goes to the screen.

import { HISTORY_ROWS, followRange, waterfallColorInto } from "../../lib/waterfall";

export type CanvasMaker = () => HTMLCanvasElement;

export class WaterfallHistory {
  canvas: HTMLCanvasElement | null = null;
  width = 0;
  rows = 0;
  range: [number, number];
  private ctx: CanvasRenderingContext2D | null = null;
  private row: ImageData | null = null;

  constructor(
    range: readonly [number, number],
    private readonly make: CanvasMaker = () => document.createElement("canvas"),
  ) {
    this.range = [range[0], range[1]];
  }

  push(bins: ArrayLike<number>): void {
    const n = bins.length;
    if (n === 0) return;
    if (!this.canvas || this.width !== n) {
      const c = this.make();
      c.width = n;
      c.height = HISTORY_ROWS;
      this.canvas = c;
      this.ctx = c.getContext("2d");
      this.width = n;
      this.row = this.ctx ? this.ctx.createImageData(n, 1) : null;
      this.rows = 0;
    }
    const ctx = this.ctx;
    const row = this.row;
    if (!ctx || !row) return;
    ctx.drawImage(this.canvas, 0, 0, n, HISTORY_ROWS - 1, 0, 1, n, HISTORY_ROWS - 1);
    this.range = followRange(this.range, bins);
    const [lo, hi] = this.range;
    const d = row.data;
    for (let i = 0, p = 0; i < n; i++, p += 4) {
      waterfallColorInto(d, p, bins[i], lo, hi);
      d[p + 3] = 255;
    }
    ctx.putImageData(row, 0, 0);
    this.rows++;
  }
}
