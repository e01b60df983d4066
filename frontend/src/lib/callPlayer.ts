// The page's one player of recorded calls: it streams a WAV file in short chunks through the program's voice
// clean-up ("tuning_preview") and queues the answers on the audio engine's call track. The outside operations
// can be replaced, so that tests drive it on their own clock and timer.

import { useSyncExternalStore } from "react";
import { audioEngine } from "./audio";
import { measure } from "./timeline";
import { errorText, getTransport } from "./transport";

export const SAMPLE_RATE = 8000;
export const MIN_CHUNK = 800;
export const MAX_CHUNK = 8000;
export const BASE_LEAD_S = 0.2;
export const PUMP_MS = 50;
export const HEAD_DROP = 256;
export const OUTPUT_FAILED_TEXT = "音を出せませんでした。もう一度再生してください";
export const NO_SAMPLES_TEXT = "音声を読めませんでした";
// The round trips the player goes by, on the page's performance timeline, one a chunk.
export const ROUND_TRIP_MEASURE = "call:preview";

export interface Meters {
  inputDb: number;
  gainDb: number;
  outputDb: number;
}

export interface CallPlayerState {
  name: string | null;
  playing: boolean;
  position: number;
  duration: number;
  loop: boolean;
  bypass: boolean;
  meters: Meters | null;
  error: string | null;
}

export interface PreviewRequest {
  session: string;
  reset: boolean;
  channel: string;
  pcm: number[];
  bypass: boolean;
  last: boolean;
}

export interface PreviewAnswer extends Meters {
  pcm: number[];
}

export interface CallPlayerOps {
  now: () => number;
  readWav: (name: string) => Promise<ArrayBuffer>;
  preview: (req: PreviewRequest) => Promise<PreviewAnswer>;
  // Queues samples on the call track; false when nothing could be placed.
  push: (pcm: number[]) => boolean;
  clear: () => void;
  // Resumes the audio output; a rejection or false means it could not be.
  resume: () => Promise<unknown>;
  setTimer: (fn: () => void, ms: number) => () => void;
  // Told each round trip as the player timed it, start and end on its own clock.
  roundTrip?: (start: number, end: number) => void;
}

export interface CallPlayer {
  subscribe: (listener: (s: CallPlayerState) => void) => () => void;
  getState: () => CallPlayerState;
  load: (name: string, channel: string) => void;
  play: () => void;
  pause: () => void;
  toggle: () => void;
  seek: (seconds: number) => void;
  setLoop: (on: boolean) => void;
  setBypass: (on: boolean) => void;
  stop: () => void;
}

// Samples of a 16-bit mono WAV file. The "data" chunk runs to the end of the file whatever its header says, so
// a recording whose header has not been patched yet still plays.
export function parseWav(buf: ArrayBuffer): Int16Array {
  const empty = new Int16Array(0);
  if (buf.byteLength < 12) return empty;
  const v = new DataView(buf);
  const tag = (at: number) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (tag(0) !== "RIFF" || tag(8) !== "WAVE") return empty;
  let at = 12;
  while (at + 8 <= buf.byteLength) {
    const id = tag(at);
    const size = v.getUint32(at + 4, true);
    if (id === "data") {
      const start = at + 8;
      const count = Math.floor((buf.byteLength - start) / 2);
      const out = new Int16Array(count);
      for (let i = 0; i < count; i++) out[i] = v.getInt16(start + 2 * i, true);
      return out;
    }
    at += 8 + size + (size % 2);
  }
  return empty;
}

export function leadSeconds(roundTripMs: number): number {
  return BASE_LEAD_S + (2 * roundTripMs) / 1000;
}

// Samples of the next chunk at position t: the smallest chunk unless the server is slow, then as much as the
// lead needs, up to one second.
export function chunkSize(t: number, sent: number, roundTripMs: number): number {
  const n = Math.ceil((t + leadSeconds(roundTripMs)) * SAMPLE_RATE) - sent;
  if (roundTripMs * SAMPLE_RATE > MIN_CHUNK * 1000 && n > MIN_CHUNK) return Math.min(n, MAX_CHUNK);
  return MIN_CHUNK;
}

function newSession(now: number): string {
  return `call-${Math.floor(now).toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function createCallPlayer(ops: CallPlayerOps): CallPlayer {
  let state: CallPlayerState = {
    name: null,
    playing: false,
    position: 0,
    duration: 0,
    loop: false,
    bypass: false,
    meters: null,
    error: null,
  };
  const listeners = new Set<(s: CallPlayerState) => void>();
  const session = newSession(ops.now());
  let pcm: Int16Array = new Int16Array(0);
  let channel = "";
  let loadGen = 0;
  let loading = false;
  let gen = 0;
  let sent = 0;
  let fresh = true;
  let keepSession = false;
  let dropHead = false;
  let inFlight = false;
  let roundTripMs = 0;
  let ready: Promise<boolean> = Promise.resolve(true);
  let anchorPos: number | null = null;
  let anchorAt = 0;
  let cancelTimer: (() => void) | null = null;

  const publish = (patch: Partial<CallPlayerState>) => {
    state = { ...state, ...patch };
    for (const l of [...listeners]) l(state);
  };

  const current = (): number => {
    if (anchorPos === null) return state.position;
    return Math.min(anchorPos + (ops.now() - anchorAt) / 1000, state.duration);
  };

  const halt = () => {
    gen++;
    inFlight = false;
    anchorPos = null;
    if (cancelTimer) cancelTimer();
    cancelTimer = null;
  };

  const forget = () => {
    keepSession = false;
    fresh = true;
  };

  const fail = (text: string) => {
    const position = current();
    forget();
    halt();
    ops.clear();
    publish({ playing: false, position, meters: null, error: text });
  };

  const finish = () => {
    if (state.loop) {
      sent = 0;
      fresh = true;
      anchorPos = 0;
      anchorAt = ops.now();
      publish({ position: 0 });
      pump();
      return;
    }
    halt();
    publish({ playing: false, position: 0, meters: null });
  };

  const send = (t: number) => {
    const end = Math.min(sent + chunkSize(t, sent, roundTripMs), pcm.length);
    const drop = dropHead && !state.bypass ? HEAD_DROP : 0;
    dropHead = false;
    const req: PreviewRequest = {
      session,
      reset: fresh,
      channel,
      pcm: Array.from(pcm.subarray(sent, end)),
      bypass: state.bypass,
      last: end === pcm.length,
    };
    sent = end;
    fresh = false;
    inFlight = true;
    const started = ops.now();
    const mine = gen;
    ops.preview(req).then(
      (answer) => {
        if (mine !== gen) return;
        inFlight = false;
        const ended = ops.now();
        roundTripMs = Math.max(ended - started, 0);
        ops.roundTrip?.(started, ended);
        const out = drop > 0 ? answer.pcm.slice(drop) : answer.pcm;
        if (!ops.push(out)) {
          fail(OUTPUT_FAILED_TEXT);
          return;
        }
        publish({ meters: { inputDb: answer.inputDb, gainDb: answer.gainDb, outputDb: answer.outputDb } });
        pump();
      },
      (e) => {
        if (mine !== gen) return;
        fail(errorText(e));
      },
    );
  };

  const pump = () => {
    const t = current();
    publish({ position: t });
    if (inFlight) return;
    if (sent >= pcm.length) {
      if (t >= state.duration) finish();
      return;
    }
    if (sent / SAMPLE_RATE >= t + leadSeconds(roundTripMs)) return;
    send(t);
  };

  const begin = () => {
    const mine = ++gen;
    sent = Math.floor(state.position * SAMPLE_RATE);
    fresh = !keepSession;
    dropHead = keepSession;
    keepSession = false;
    void ready.then((ok) => {
      if (mine !== gen) return;
      if (!ok) {
        fail(OUTPUT_FAILED_TEXT);
        return;
      }
      anchorPos = state.position;
      anchorAt = ops.now();
      cancelTimer = ops.setTimer(pump, PUMP_MS);
      pump();
    });
  };

  const load = (name: string, ch: string) => {
    const hadCall = state.name !== null;
    forget();
    halt();
    if (hadCall) ops.clear();
    const mine = ++loadGen;
    loading = true;
    pcm = new Int16Array(0);
    channel = ch;
    publish({ name, playing: false, position: 0, duration: 0, meters: null, error: null });
    ops.readWav(name).then(
      (buf) => {
        if (mine !== loadGen) return;
        loading = false;
        pcm = parseWav(buf);
        if (pcm.length === 0) {
          publish({ playing: false, error: NO_SAMPLES_TEXT });
          return;
        }
        publish({ duration: pcm.length / SAMPLE_RATE });
        if (state.playing) begin();
      },
      (e) => {
        if (mine !== loadGen) return;
        loading = false;
        publish({ playing: false, error: errorText(e) });
      },
    );
  };

  const play = () => {
    if (state.playing || state.name === null) return;
    if (!loading && pcm.length === 0) return;
    ready = Promise.resolve()
      .then(() => ops.resume())
      .then(
        (r) => r !== false,
        () => false,
      );
    publish({ playing: true, error: null });
    if (!loading) begin();
  };

  const pause = () => {
    if (!state.playing) return;
    const position = current();
    halt();
    ops.clear();
    keepSession = !fresh;
    publish({ playing: false, position, meters: null });
  };

  const seek = (seconds: number) => {
    if (state.name === null || pcm.length === 0) return;
    const position = Math.min(Math.max(seconds, 0), state.duration);
    forget();
    halt();
    ops.clear();
    publish({ position });
    if (state.playing) begin();
  };

  const stop = () => {
    const hadCall = state.name !== null;
    forget();
    halt();
    loadGen++;
    loading = false;
    pcm = new Int16Array(0);
    if (hadCall) ops.clear();
    publish({ name: null, playing: false, position: 0, duration: 0, meters: null, error: null });
  };

  return {
    subscribe: (l) => {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
    getState: () => state,
    load,
    play,
    pause,
    toggle: () => (state.playing ? pause() : play()),
    seek,
    setLoop: (on) => publish({ loop: on }),
    setBypass: (on) => publish({ bypass: on }),
    stop,
  };
}

export const callPlayer: CallPlayer = createCallPlayer({
  now: () => performance.now(),
  readWav: (name) => getTransport().readWav(name),
  preview: (req) => getTransport().tuningPreview(req),
  push: (samples) => audioEngine.pushPlayback(samples),
  clear: () => audioEngine.clearPlayback(),
  resume: () => audioEngine.resumePlayback(),
  setTimer: (fn, ms) => {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
  roundTrip: (start, end) => measure(ROUND_TRIP_MEASURE, start, end),
});

export function useCallPlayerState(player: CallPlayer = callPlayer): CallPlayerState {
  return useSyncExternalStore(player.subscribe, player.getState, player.getState);
}
