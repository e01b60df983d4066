// The scrolling image of the last rows, one pixel per bin, newest row on top. Rows are coloured as they come and
// go to the image together when it is next read: one image copy moving the rows down by however many came, and
// one putImageData of them. A page that gets rows faster than it draws (a recording played at full speed, a
// software renderer) pays one copy of the whole image per drawing instead of one per row, and the image is the
// same as if each row had gone in alone. Colours are never recomputed for zooming or panning, which only change
// what part of this image goes to the screen. The copy goes between two canvases that swap roles: Chromium's
// software canvas copies a canvas onto itself through a snapshot of the whole image, about 25 times slower than
// a copy from another canvas.

import { HISTORY_ROWS, followRange, waterfallColorInto } from "../../../lib/waterfall";

export type CanvasMaker = () => HTMLCanvasElement;

// Rows held for the next read at most; a page that does not draw (hidden) still moves them in at this pace.
export const PENDING_ROWS = 64;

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
  // The rows not yet in the image, the first at the bottom and each later one above it, so that the newest
  // `pendingRows` rows end at the bottom of this block in the order they take on the image.
  private pending: ImageData | null = null;
  private pendingRows = 0;
  private sorted = new Float64Array(0);

  constructor(
    range: readonly [number, number],
    private readonly make: CanvasMaker = () => document.createElement("canvas"),
  ) {
    this.range = [range[0], range[1]];
  }

  // The image with the newest row on top, every row pushed so far in it.
  get canvas(): HTMLCanvasElement | null {
    this.flush();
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
      this.pending = this.front ? this.front.ctx.createImageData(n, PENDING_ROWS) : null;
      this.pendingRows = 0;
      this.sorted = new Float64Array(n);
      this.rows = 0;
    }
    const pending = this.pending;
    if (!this.front || !this.back || !pending) return;
    if (this.pendingRows === PENDING_ROWS) this.flush();
    this.range = followRange(this.range, bins, undefined, this.sorted);
    const [lo, hi] = this.range;
    const d = pending.data;
    for (let i = 0, p = (PENDING_ROWS - 1 - this.pendingRows) * n * 4; i < n; i++, p += 4) {
      waterfallColorInto(d, p, bins[i], lo, hi);
      d[p + 3] = 255;
    }
    this.pendingRows++;
    this.rows++;
  }

  // Moves the pending rows into the image: the old rows down by their number, then the rows on top.
  private flush(): void {
    const k = this.pendingRows;
    const front = this.front;
    const back = this.back;
    if (k === 0 || !front || !back || !this.pending) return;
    const n = this.width;
    if (k < HISTORY_ROWS) back.ctx.drawImage(front.canvas, 0, 0, n, HISTORY_ROWS - k, 0, k, n, HISTORY_ROWS - k);
    back.ctx.putImageData(this.pending, 0, k - PENDING_ROWS, 0, PENDING_ROWS - k, n, k);
    this.front = back;
    this.back = front;
    this.pendingRows = 0;
  }
}
