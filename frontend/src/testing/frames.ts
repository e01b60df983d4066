// Binary event messages built field by field as the server writes them, for the decoder's tests.

function text(s: string): number[] {
  const b = [...new TextEncoder().encode(s)];
  return [b.length & 0xff, b.length >> 8, ...b];
}

function u64(v: number): number[] {
  const out: number[] = [];
  let lo = v % 4294967296;
  let hi = Math.floor(v / 4294967296);
  for (let i = 0; i < 4; i++, lo = Math.floor(lo / 256)) out.push(lo & 0xff);
  for (let i = 0; i < 4; i++, hi = Math.floor(hi / 256)) out.push(hi & 0xff);
  return out;
}

function u32(v: number): number[] {
  return [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];
}

export function audioFrame(seq: number, radio: string, channel: string, tail: number[] | Int16Array): Uint8Array {
  const pcm = tail instanceof Int16Array ? [...new Uint8Array(tail.buffer)] : tail;
  return new Uint8Array([1, ...u64(seq), ...text(radio), ...text(channel), ...pcm]);
}

export function waterfallFrame(seq: number, center: number, span: number, radio: string, tail: number[] | Float32Array): Uint8Array {
  const bins = tail instanceof Float32Array ? [...new Uint8Array(tail.buffer)] : tail;
  return new Uint8Array([2, ...u64(seq), ...u64(center), ...u32(span), ...text(radio), ...bins]);
}
