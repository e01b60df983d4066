// An audio context that only records: its clock is set by the test, its nodes remember their connections and
// its sources their start times, so no test waits on real audio time.

import type { AudioCtxLike, AudioNodeLike, BufferLike, SourceLike } from "../lib/audio/engine";

export class FakeNode implements AudioNodeLike {
  outputs: AudioNodeLike[] = [];
  disconnects = 0;
  constructor(readonly kind: string) {}
  connect(to: AudioNodeLike) {
    this.outputs.push(to);
    return to;
  }
  disconnect() {
    this.outputs = [];
    this.disconnects++;
  }
}

class Param {
  constructor(public value: number) {}
}

export class FakeGain extends FakeNode {
  gain = new Param(1);
  constructor() {
    super("gain");
  }
}

export class FakePanner extends FakeNode {
  pan = new Param(0);
  constructor() {
    super("panner");
  }
}

export class FakeCompressor extends FakeNode {
  threshold = new Param(-24);
  knee = new Param(30);
  ratio = new Param(12);
  constructor() {
    super("compressor");
  }
}

export class FakeBuffer implements BufferLike {
  readonly data: Float32Array;
  constructor(length: number, readonly sampleRate: number) {
    this.data = new Float32Array(length);
  }
  get duration() {
    return this.data.length / this.sampleRate;
  }
  getChannelData() {
    return this.data;
  }
}

export class FakeSource extends FakeNode implements SourceLike {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  startedAt: number | null = null;
  stopped = false;
  constructor() {
    super("source");
  }
  start(when: number) {
    this.startedAt = when;
  }
  stop() {
    this.stopped = true;
  }
}

export class FakeAudioContext implements AudioCtxLike {
  currentTime = 0;
  state: string;
  destination: FakeNode & { maxChannelCount: number };
  resumes = 0;
  closed = false;
  gains: FakeGain[] = [];
  panners: FakePanner[] = [];
  compressors: FakeCompressor[] = [];
  sources: FakeSource[] = [];
  constructor(opts: { state?: string; channels?: number } = {}) {
    this.state = opts.state ?? "running";
    this.destination = Object.assign(new FakeNode("destination"), { maxChannelCount: opts.channels ?? 2 });
  }
  resume() {
    this.resumes++;
    return Promise.resolve();
  }
  close() {
    this.closed = true;
    this.state = "closed";
    return Promise.resolve();
  }
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  createStereoPanner() {
    const p = new FakePanner();
    this.panners.push(p);
    return p;
  }
  createDynamicsCompressor() {
    const c = new FakeCompressor();
    this.compressors.push(c);
    return c;
  }
  createBuffer(_channels: number, length: number, sampleRate: number) {
    return new FakeBuffer(length, sampleRate);
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  // The sources scheduled into a track's gain node.
  sourcesInto(gain: AudioNodeLike) {
    return this.sources.filter((s) => s.outputs.includes(gain));
  }
}

// A factory handing out fresh fake contexts, each remembered.
export function fakeFactory(opts: { state?: string; channels?: number } = {}) {
  const made: FakeAudioContext[] = [];
  const factory = () => {
    const c = new FakeAudioContext(opts);
    made.push(c);
    return c;
  };
  return { factory, made, last: () => made[made.length - 1] };
}
