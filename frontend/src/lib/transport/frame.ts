// Binary event messages of the event socket: kind 1 audio, kind 2 waterfall, little-endian.

import type { AudioEvent, WaterfallEvent } from "./types";

const decoder = new TextDecoder("utf-8");

class Reader {
  private pos = 0;
  private readonly view: DataView;
  constructor(private readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  private need(n: number): boolean {
    return this.pos + n <= this.bytes.byteLength;
  }
  u8(): number | null {
    if (!this.need(1)) return null;
    return this.view.getUint8(this.pos++);
  }
  u16(): number | null {
    if (!this.need(2)) return null;
    const v = this.view.getUint16(this.pos, true);
    this.pos += 2;
    return v;
  }
  u32(): number | null {
    if (!this.need(4)) return null;
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  // Exact up to 2^53, which sequence numbers and frequencies never reach.
  u64(): number | null {
    if (!this.need(8)) return null;
    const lo = this.view.getUint32(this.pos, true);
    const hi = this.view.getUint32(this.pos + 4, true);
    this.pos += 8;
    return hi * 4294967296 + lo;
  }
  text(): string | null {
    const len = this.u16();
    if (len === null || !this.need(len)) return null;
    const s = decoder.decode(this.bytes.subarray(this.pos, this.pos + len));
    this.pos += len;
    return s;
  }
  rest(): number {
    return this.bytes.byteLength - this.pos;
  }
  i16s(): number[] | null {
    const n = this.rest();
    if (n % 2 !== 0) return null;
    const out = new Array<number>(n / 2);
    for (let i = 0; i < out.length; i++) out[i] = this.view.getInt16(this.pos + 2 * i, true);
    this.pos += n;
    return out;
  }
  f32s(): number[] | null {
    const n = this.rest();
    if (n % 4 !== 0) return null;
    const out = new Array<number>(n / 4);
    for (let i = 0; i < out.length; i++) out[i] = this.view.getFloat32(this.pos + 4 * i, true);
    this.pos += n;
    return out;
  }
}

export function parseEventFrame(data: ArrayBuffer | Uint8Array): AudioEvent | WaterfallEvent | null {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const r = new Reader(bytes);
  const kind = r.u8();
  if (kind === 1) {
    const seq = r.u64();
    if (seq === null) return null;
    const radio_id = r.text();
    if (radio_id === null) return null;
    const channel_id = r.text();
    if (channel_id === null) return null;
    const pcm = r.i16s();
    if (pcm === null) return null;
    return { type: "audio", radio_id, channel_id, seq, pcm };
  }
  if (kind === 2) {
    const seq = r.u64();
    if (seq === null) return null;
    const center_hz = r.u64();
    if (center_hz === null) return null;
    const span_hz = r.u32();
    if (span_hz === null) return null;
    const radio_id = r.text();
    if (radio_id === null) return null;
    const bins = r.f32s();
    if (bins === null) return null;
    return { type: "waterfall", radio_id, seq, center_hz, span_hz, bins };
  }
  return null;
}
