// Pixels of a screenshot: the browser's PNG (8 bits a channel, RGB or RGBA, not interlaced) read back, so that a
// test can look at a part of what the window shows, native pop-ups included (a clipped screenshot leaves those
// out).

import { inflateSync } from "node:zlib";

export function readPng(buf) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString("latin1", at + 4, at + 8);
    const body = buf.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("only 8-bit, non-interlaced PNG");
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error(`PNG colour type ${body[9]}`);
    } else if (type === "IDAT") data.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? px[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      px[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  return { width, height, channels, px };
}

// The RGB values of a rectangle of the picture, row by row.
export function region(img, { x, y, width, height }) {
  const out = [];
  for (let r = Math.round(y); r < Math.round(y + height); r++)
    for (let col = Math.round(x); col < Math.round(x + width); col++) {
      const i = (r * img.width + col) * img.channels;
      out.push(img.px[i], img.px[i + 1], img.px[i + 2]);
    }
  return out;
}
