// The page's player of decoded voice: one track per channel on the page's own audio graph, or every block handed
// to the desktop program's mixer (the native sink) when an output device is chosen there.

export const SAMPLE_RATE = 8000;
// Earliest start of a block after the audio clock's present.
export const LEAD_SEC = 0.05;
// How far a live track may run ahead of the audio clock. Faster-than-real-time playback of a recording delivers
// voice many times faster than it plays; without a bound the queue (and what is heard) falls minutes behind.
export const MAX_AHEAD_SEC = 2;
export const CALL_TRACK = "__call__";

export type Pan = "left" | "both" | "right";

export interface TrackPrefs {
  muted: boolean;
  volume: number;
  pan: Pan;
}

export interface TrackMix {
  gain: number;
  pan: Pan;
}

export const defaultTrackPrefs = (): TrackPrefs => ({ muted: false, volume: 1, pan: "both" });

export function clampVolume(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 1;
}

export function normalisePan(p: unknown): Pan {
  return p === "left" || p === "right" || p === "both" ? p : "both";
}

// Track preferences from outside data (storage, a patch): mute only when exactly true.
export function trackPrefsFrom(v: Partial<Record<keyof TrackPrefs, unknown>>): TrackPrefs {
  return { muted: v.muted === true, volume: clampVolume(v.volume), pan: normalisePan(v.pan) };
}

export type Samples = ArrayLike<number>;

// The desktop mixer, or a stand-in. Call audio goes to it too unless it says the page plays calls itself.
export interface NativeSink {
  push(track: string, samples: Samples): unknown;
  gains(master: number, tracks: Record<string, TrackMix>): unknown;
  clear(): unknown;
  clearTrack(track: string): unknown;
  webPlayback?: boolean;
}

// What the engine uses of an audio context: the Web Audio interfaces, small enough to fake.
export interface AudioParamLike {
  value: number;
}
export interface AudioNodeLike {
  connect(to: AudioNodeLike): unknown;
  disconnect(): void;
}
export interface GainNodeLike extends AudioNodeLike {
  gain: AudioParamLike;
}
export interface PannerLike extends AudioNodeLike {
  pan: AudioParamLike;
}
export interface CompressorLike extends AudioNodeLike {
  threshold: AudioParamLike;
  knee: AudioParamLike;
  ratio: AudioParamLike;
}
export interface BufferLike {
  readonly duration: number;
  getChannelData(channel: number): Float32Array;
}
export interface SourceLike extends AudioNodeLike {
  buffer: BufferLike | null;
  onended: (() => void) | null;
  start(when: number): void;
  stop(): void;
}
export interface AudioCtxLike {
  readonly currentTime: number;
  readonly state: string;
  readonly destination: AudioNodeLike & { maxChannelCount: number };
  resume(): Promise<void>;
  close(): Promise<void>;
  createGain(): GainNodeLike;
  createStereoPanner(): PannerLike;
  createDynamicsCompressor(): CompressorLike;
  createBuffer(channels: number, length: number, sampleRate: number): BufferLike;
  createBufferSource(): SourceLike;
}

export type CtxFactory = () => AudioCtxLike;

export const defaultCtxFactory: CtxFactory = () =>
  new AudioContext({ sampleRate: SAMPLE_RATE }) as unknown as AudioCtxLike;

interface Track {
  gain: GainNodeLike;
  panner: PannerLike;
  playAt: number;
  routed: Pan;
}

// A sink call never disturbs the page: its failure, thrown or rejected, is dropped.
function quietly(fn: () => unknown): void {
  try {
    const r = fn();
    if (r && typeof (r as Promise<unknown>).then === "function") (r as Promise<unknown>).then(undefined, () => {});
  } catch {
    // nothing to tell: the mixer reports its own failures
  }
}

export class AudioEngine {
  ctx: AudioCtxLike | null = null;
  master: GainNodeLike | null = null;
  readonly tracks = new Map<string, Track>();
  readonly prefs = new Map<string, TrackPrefs>();
  volume = 1;
  muted = false;
  native: NativeSink | null = null;
  readonly playback = new Set<SourceLike>();
  // Replaceable before the first context is made (the tests' fake contexts).
  ctxFactory: CtxFactory;

  constructor(opts: { ctxFactory?: CtxFactory } = {}) {
    this.ctxFactory = opts.ctxFactory ?? defaultCtxFactory;
  }

  private masterGain(): number {
    return this.muted ? 0 : this.volume;
  }

  private prefsOf(track: string): TrackPrefs {
    return this.prefs.get(track) ?? defaultTrackPrefs();
  }

  private trackGain(track: string): number {
    const p = this.prefsOf(track);
    return p.muted ? 0 : p.volume;
  }

  private callNative(): boolean {
    return this.native !== null && !this.native.webPlayback;
  }

  private ensure(): AudioCtxLike {
    if (this.ctx) return this.ctx;
    const ctx = this.ctxFactory();
    const master = ctx.createGain();
    master.gain.value = this.masterGain();
    const comp = ctx.createDynamicsCompressor();
    comp.threshold.value = -3;
    comp.knee.value = 0;
    comp.ratio.value = 20;
    master.connect(comp);
    comp.connect(ctx.destination);
    this.ctx = ctx;
    this.master = master;
    return ctx;
  }

  // One request at a time: a context the browser keeps suspended (no gesture yet) never settles its resume,
  // and a request per block would pile up a promise per block for as long as the page stays open.
  private resumeAsked = false;

  // A gesture asks again even so: the browser lets only a request made under the gesture start the context, and
  // the one still pending from before it would otherwise keep the sound locked until the page is reloaded.
  private askResume(ctx: AudioCtxLike, gesture = false): void {
    if (this.resumeAsked && !gesture) return;
    this.resumeAsked = true;
    const settled = () => {
      this.resumeAsked = false;
    };
    quietly(() => Promise.resolve(ctx.resume()).then(settled, settled));
  }

  // A page without Web Audio (or one that refuses a context) plays nothing and goes on.
  private tryEnsure(): AudioCtxLike | null {
    try {
      return this.ensure();
    } catch {
      return null;
    }
  }

  // On a user's gesture (a touch of the audio controls, the start button).
  resume(): void {
    if (this.native) return;
    const ctx = this.tryEnsure();
    if (ctx?.state === "suspended") this.askResume(ctx, true);
  }

  async resumePlayback(): Promise<void> {
    if (this.callNative()) return;
    const ctx = this.ensure();
    if (ctx.state === "suspended") await ctx.resume();
  }

  private route(track: Track, pan: Pan, first: boolean): void {
    const ctx = this.ctx!;
    const placed = ctx.destination.maxChannelCount < 2 ? "both" : pan;
    if (!first) track.gain.disconnect();
    if (placed === "both") {
      track.panner.pan.value = 0;
      track.gain.connect(this.master!);
    } else {
      track.panner.pan.value = placed === "left" ? -1 : 1;
      track.gain.connect(track.panner);
    }
    track.routed = pan;
  }

  private trackOf(id: string): Track {
    let t = this.tracks.get(id);
    if (t) return t;
    const ctx = this.ctx!;
    const gain = ctx.createGain();
    gain.gain.value = this.trackGain(id);
    const panner = ctx.createStereoPanner();
    panner.connect(this.master!);
    t = { gain, panner, playAt: 0, routed: "both" };
    this.tracks.set(id, t);
    this.route(t, this.prefsOf(id).pan, true);
    return t;
  }

  // Places a block on the page's graph; none when the context is not running yet or the track is full.
  private schedule(id: string, samples: Samples): SourceLike | null {
    const ctx = this.tryEnsure();
    if (!ctx) return null;
    if (ctx.state === "suspended") {
      this.askResume(ctx);
      return null;
    }
    const track = this.trackOf(id);
    const now = ctx.currentTime;
    const duration = samples.length / SAMPLE_RATE;
    const start = Math.max(track.playAt, now + LEAD_SEC);
    // A dry track always takes the block; a full one drops it. The call player paces its own track.
    if (id !== CALL_TRACK && start > now + LEAD_SEC && start + duration > now + MAX_AHEAD_SEC) return null;
    const buffer = ctx.createBuffer(1, samples.length, SAMPLE_RATE);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < samples.length; i++) data[i] = samples[i] / 32768;
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(track.gain);
    source.start(start);
    track.playAt = start + buffer.duration;
    return source;
  }

  push(track: string, samples: Samples): void {
    if (samples.length === 0) return;
    const sink = this.native;
    if (sink) quietly(() => sink.push(track, samples));
    else this.schedule(track, samples);
  }

  pushPlayback(samples: Samples): boolean {
    if (samples.length === 0) return true;
    const sink = this.native;
    if (sink && !sink.webPlayback) {
      quietly(() => sink.push(CALL_TRACK, samples));
      return true;
    }
    const source = this.schedule(CALL_TRACK, samples);
    if (!source) return false;
    this.playback.add(source);
    source.onended = () => this.playback.delete(source);
    return true;
  }

  clearPlayback(): void {
    const sink = this.native;
    if (sink && !sink.webPlayback) {
      quietly(() => sink.clearTrack(CALL_TRACK));
      return;
    }
    for (const s of this.playback) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // a source that never started or already ended
      }
    }
    this.playback.clear();
    const call = this.tracks.get(CALL_TRACK);
    if (call) call.playAt = 0;
  }

  private closeCtx(): void {
    const ctx = this.ctx;
    if (ctx) quietly(() => ctx.close());
    this.ctx = null;
    this.master = null;
    this.tracks.clear();
    this.playback.clear();
  }

  stop(): void {
    if (this.ctx && this.playback.size > 0) {
      for (const [id, t] of this.tracks) {
        if (id === CALL_TRACK) continue;
        t.gain.disconnect();
        t.panner.disconnect();
        this.tracks.delete(id);
      }
    } else this.closeCtx();
    const sink = this.native;
    if (sink) quietly(() => sink.clear());
  }

  private sendGains(): void {
    const sink = this.native;
    if (!sink) return;
    const tracks: Record<string, TrackMix> = {};
    for (const [id, p] of this.prefs) tracks[id] = { gain: p.muted ? 0 : p.volume, pan: p.pan };
    const master = this.masterGain();
    quietly(() => sink.gains(master, tracks));
  }

  private applyMaster(): void {
    if (this.master) this.master.gain.value = this.masterGain();
    this.sendGains();
  }

  setVolume(v: number): void {
    this.volume = v;
    this.applyMaster();
  }

  setMuted(m: boolean): void {
    this.muted = m;
    this.applyMaster();
  }

  // Mute, volume and placement of a track at once, with one message to the mixer.
  setPref(id: string, patch: Partial<TrackPrefs>): void {
    const next = { ...this.prefsOf(id), ...patch };
    this.prefs.set(id, next);
    const t = this.tracks.get(id);
    if (t) {
      t.gain.gain.value = this.trackGain(id);
      if (t.routed !== next.pan) this.route(t, next.pan, false);
    }
    this.sendGains();
  }

  setTrackVolume(id: string, v: number): void {
    this.setPref(id, { volume: v });
  }

  setTrackMuted(id: string, m: boolean): void {
    this.setPref(id, { muted: m });
  }

  setTrackPan(id: string, p: Pan): void {
    this.setPref(id, { pan: p });
  }

  setNative(sink: NativeSink | null): void {
    if (sink === this.native) return;
    this.closeCtx();
    const prev = this.native;
    if (prev) quietly(() => prev.clear());
    this.native = sink;
    this.sendGains();
  }
}
