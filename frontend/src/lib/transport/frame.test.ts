import { describe, expect, it } from "vitest";
import { audioFrame, waterfallFrame } from "../../testing/frames";
import { parseEventFrame } from "./frame";

describe("parseEventFrame", () => {
  it("reads an audio message with its signed samples", () => {
    const pcm = new Int16Array([0, 1, -1, 32767, -32768]);
    expect(parseEventFrame(audioFrame(2 ** 40 + 5, "受信機1", "d1", pcm))).toEqual({
      type: "audio",
      radio_id: "受信機1",
      channel_id: "d1",
      seq: 2 ** 40 + 5,
      pcm: [0, 1, -1, 32767, -32768],
    });
  });

  it("reads a waterfall message with its bins in order", () => {
    const bins = new Float32Array([-90.5, -30.25, 0]);
    expect(parseEventFrame(waterfallFrame(7, 158_000_000, 2_048_000, "r1", bins))).toEqual({
      type: "waterfall",
      radio_id: "r1",
      seq: 7,
      center_hz: 158_000_000,
      span_hz: 2_048_000,
      bins: [-90.5, -30.25, 0],
    });
  });

  it("reads a message that sits inside a larger buffer", () => {
    const inner = audioFrame(1, "r", "c", [2, 0]);
    const big = new Uint8Array(inner.length + 8);
    big.set(inner, 4);
    expect(parseEventFrame(big.subarray(4, 4 + inner.length))).toMatchObject({ pcm: [2] });
  });

  const nulls: [string, Uint8Array][] = [
    ["an empty message", new Uint8Array([])],
    ["a single byte of kind 1", new Uint8Array([1])],
    ["an odd audio tail", audioFrame(1, "r1", "d1", [1, 2, 3])],
    ["a waterfall tail that is not whole floats", waterfallFrame(1, 1, 1, "r1", [0, 0, 0, 0, 0, 0])],
    ["a text length past the end", new Uint8Array([1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 65])],
    ["a second text cut short", audioFrame(1, "r1", "d1", []).subarray(0, 15)],
    ["a waterfall cut inside its span", waterfallFrame(1, 1, 1, "r", []).subarray(0, 19)],
    ["kind 3", new Uint8Array([3, 0, 0, 0, 0, 0, 0, 0, 0])],
    ["kind 0", new Uint8Array([0])],
  ];
  it.each(nulls)("gives null for %s", (_name, bytes) => {
    expect(parseEventFrame(bytes)).toBeNull();
  });

  it("gives empty lists for empty tails", () => {
    expect(parseEventFrame(audioFrame(1, "r1", "d1", []))).toMatchObject({ type: "audio", pcm: [] });
    expect(parseEventFrame(waterfallFrame(1, 1, 1, "r1", []))).toMatchObject({ type: "waterfall", bins: [] });
  });

  it("accepts an ArrayBuffer as the socket hands it over", () => {
    const bytes = audioFrame(3, "r", "c", [0xff, 0xff]);
    const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    expect(parseEventFrame(buf)).toMatchObject({ seq: 3, pcm: [-1] });
  });
});
