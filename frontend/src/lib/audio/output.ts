// The listener's side of the audio engine: which receiver is heard on a channel, the channels heard now, the
// stored mute, volume and placement, and the output device with its fallback, kept in step between the desktop
// program's main and settings windows.

import { errorText } from "../transport/errors";
import type { AudioEvent, Channel, Transport } from "../transport";
import {
  AudioEngine,
  clampVolume,
  defaultTrackPrefs,
  normalisePan,
  trackPrefsFrom,
  type NativeSink,
  type TrackPrefs,
} from "./engine";

export const ACTIVITY_MS = 3000;

export const audioKeys = {
  muted: "orvek.audio.muted",
  sel: "orvek.audio.sel",
  volume: "orvek.audio.volume",
  tracks: "orvek.audio.tracks",
  device: "orvek.audio.device",
} as const;

export type WindowRole = "main" | "settings";

export interface OutputDevice {
  id: string;
  name: string;
}

export interface OutputDeviceState {
  selected: OutputDevice | null;
  fallback: string | null;
}

export interface Owner {
  radioId: string;
  lastAt: number;
}

export interface HeardChannel {
  channelId: string;
  radioId: string;
  lastAt: number;
}

// Whether a block of `radioId` on `channelId` at `now` is played; if so the receiver becomes (or stays) the
// channel's owner. Another receiver heard on the channel less than 3 s ago keeps it, and the owners stay as
// they are.
export function claimChannel(owners: Map<string, Owner>, radioId: string, channelId: string, now: number): boolean {
  const o = owners.get(channelId);
  if (o && o.radioId !== radioId && now - o.lastAt < ACTIVITY_MS) return false;
  owners.set(channelId, { radioId, lastAt: now });
  return true;
}

export function carriesAudio(c: Pick<Channel, "kind" | "direction">): boolean {
  return c.kind === "voice" || (c.kind === "common" && c.direction === "down");
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface AudioClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
}

export interface AudioOutputDeps {
  engine: AudioEngine;
  transport: () => Transport;
  storage: () => KeyValueStore | null;
  clock: AudioClock;
  // The page's console, where failures to listen are told.
  log?: (text: string, e: unknown) => void;
}

export function nativeSinkOf(transport: () => Transport): NativeSink {
  return {
    push: (track, samples) => transport().audioOutputPush(track, Array.from(samples)),
    gains: (master, tracks) => transport().audioOutputGains(master, tracks),
    clear: () => transport().audioOutputClear(),
    clearTrack: (track) => transport().audioOutputClearTrack(track),
  };
}

export function createAudioOutput(deps: AudioOutputDeps) {
  const { engine, clock } = deps;
  const log = deps.log ?? ((text, e) => console.error(text, e));
  const sink = nativeSinkOf(deps.transport);

  // ---- storage: a failed read counts as absent, a failed write is ignored ----
  const read = (key: string): string | null => {
    try {
      return deps.storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  const write = (key: string, value: string): void => {
    try {
      deps.storage()?.setItem(key, value);
    } catch {
      // the choice holds for this page only
    }
  };
  const remove = (key: string): void => {
    try {
      deps.storage()?.removeItem(key);
    } catch {
      // as above
    }
  };

  const readTracks = (): Map<string, TrackPrefs> => {
    const out = new Map<string, TrackPrefs>();
    let parsed: unknown;
    try {
      parsed = JSON.parse(read(audioKeys.tracks) ?? "null");
    } catch {
      return out;
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return out;
    for (const [id, v] of Object.entries(parsed as Record<string, unknown>))
      if (v && typeof v === "object" && !Array.isArray(v)) out.set(id, trackPrefsFrom(v as Record<string, unknown>));
    return out;
  };

  const readDevice = (): OutputDevice | null => {
    try {
      const d = JSON.parse(read(audioKeys.device) ?? "null") as { id?: unknown; name?: unknown } | null;
      if (d && typeof d.id === "string" && d.id !== "" && typeof d.name === "string") return { id: d.id, name: d.name };
    } catch {
      // unreadable: none chosen
    }
    return null;
  };

  // ---- state ----
  const storedMuted = read(audioKeys.muted);
  let muted = storedMuted === null ? read(audioKeys.sel) === "off" : storedMuted === "1";
  const storedVolume = read(audioKeys.volume);
  let volume = storedVolume === null ? 1 : clampVolume(Number(storedVolume));
  const prefs = readTracks();
  engine.setMuted(muted);
  engine.setVolume(volume);
  for (const [id, p] of prefs) engine.setPref(id, p);

  let device: OutputDeviceState = { selected: readDevice(), fallback: null };
  const owners = new Map<string, Owner>();
  let heardText = "";
  let timer: unknown = null;
  // When the pending expiry fires: until then no heard channel can have aged out.
  let timerDue = -Infinity;
  const listeners = new Set<() => void>();
  let role: WindowRole = "main";
  let started: Promise<void> | null = null;
  let queue: Promise<unknown> = Promise.resolve();

  const changed = () => {
    for (const l of [...listeners]) l();
  };

  // ---- heard channels ----
  const activeAudioChannels = (now: number): HeardChannel[] =>
    [...owners]
      .filter(([, o]) => now - o.lastAt < ACTIVITY_MS)
      .map(([channelId, o]) => ({ channelId, radioId: o.radioId, lastAt: o.lastAt }))
      .sort((a, b) => (a.channelId < b.channelId ? -1 : a.channelId > b.channelId ? 1 : 0));

  const refreshHeard = (now: number) => {
    const text = activeAudioChannels(now)
      .map((h) => `${h.channelId}\n${h.radioId}`)
      .join("\n\n");
    if (text === heardText) return;
    heardText = text;
    changed();
  };

  const armExpiry = (now: number) => {
    if (timer !== null || owners.size === 0) return;
    let earliest = Infinity;
    for (const o of owners.values()) earliest = Math.min(earliest, o.lastAt);
    const delay = Math.max(1, earliest + ACTIVITY_MS - now);
    timerDue = now + delay;
    timer = clock.setTimeout(onExpiry, delay);
  };

  function onExpiry() {
    timer = null;
    const now = clock.now();
    for (const [id, o] of owners) if (now - o.lastAt >= ACTIVITY_MS) owners.delete(id);
    refreshHeard(now);
    armExpiry(now);
  }

  const onAudioEvent = (e: Pick<AudioEvent, "radio_id" | "channel_id" | "pcm">): void => {
    const now = clock.now();
    const prev = owners.get(e.channel_id);
    if (!claimChannel(owners, e.radio_id, e.channel_id, now)) return;
    // The usual block, from the receiver already heard on the channel, leaves the list as it was: skip
    // building its text.
    const unchanged = prev !== undefined && prev.radioId === e.radio_id && now - prev.lastAt < ACTIVITY_MS && now < timerDue;
    if (!unchanged) refreshHeard(now);
    armExpiry(now);
    engine.push(e.channel_id, e.pcm);
  };

  // ---- master and track settings ----
  const setMasterMuted = (m: boolean) => {
    muted = m;
    engine.setMuted(m);
    write(audioKeys.muted, m ? "1" : "0");
    changed();
  };

  const setMasterVolume = (v: number) => {
    volume = clampVolume(v);
    engine.setVolume(volume);
    write(audioKeys.volume, String(volume));
    changed();
  };

  const trackPrefs = (id: string): TrackPrefs => ({ ...(prefs.get(id) ?? defaultTrackPrefs()) });

  const setTrackPrefs = (id: string, patch: Partial<TrackPrefs>) => {
    const merged = { ...trackPrefs(id), ...patch };
    const next: TrackPrefs = { muted: merged.muted === true, volume: clampVolume(merged.volume), pan: normalisePan(merged.pan) };
    prefs.set(id, next);
    engine.setPref(id, next);
    write(audioKeys.tracks, JSON.stringify(Object.fromEntries(prefs)));
    changed();
  };

  // ---- output device ----
  const chooseNative = () => {
    if (role === "main") engine.setNative(sink);
  };
  const choosePage = () => {
    if (role === "main") engine.setNative(null);
  };
  const broadcast = () => {
    changed();
    const state = { selected: device.selected, fallback: device.fallback };
    try {
      deps.transport().audioOutputSync({ from: role, state }).catch(() => {});
    } catch {
      // the other window asks again when it opens
    }
  };
  const fallBack = (text: string) => {
    choosePage();
    device = { ...device, fallback: text };
    broadcast();
  };

  // One selection at a time; a failed one does not hold up the next.
  const enqueue = <T>(op: () => Promise<T>): Promise<T> => {
    const run = queue.then(op, op);
    queue = run.catch(() => {});
    return run;
  };

  const selectOutputDevice = (d: OutputDevice | null): Promise<void> =>
    enqueue(async () => {
      const t = deps.transport();
      if (d === null) {
        choosePage();
        await t.audioOutputSelect(null).catch(() => {});
        remove(audioKeys.device);
        device = { selected: null, fallback: null };
        broadcast();
        return;
      }
      try {
        await t.audioOutputSelect(d.id);
      } catch (e) {
        if (device.selected && device.fallback === null) fallBack(errorText(e));
        throw e;
      }
      chooseNative();
      write(audioKeys.device, JSON.stringify({ id: d.id, name: d.name }));
      device = { selected: { id: d.id, name: d.name }, fallback: null };
      broadcast();
    });

  const onSync = (msg: unknown) => {
    const m = (msg ?? {}) as { from?: unknown; request?: unknown; state?: Partial<OutputDeviceState> };
    if (m.from === role) return;
    if (m.request) {
      if (role === "main")
        deps
          .transport()
          .audioOutputSync({ from: "main", state: { selected: device.selected, fallback: device.fallback } })
          .catch(() => {});
      return;
    }
    if (!m.state) return;
    device = { selected: m.state.selected ?? null, fallback: m.state.fallback ?? null };
    if (device.selected && device.fallback === null) chooseNative();
    else choosePage();
    changed();
  };

  const startAudioOutput = (r: WindowRole): Promise<void> => {
    if (started) return started;
    started = (async () => {
      role = r;
      const t = deps.transport();
      try {
        await t.onAudioOutputSync(onSync);
      } catch (e) {
        log("audio_output_sync の購読に失敗", e);
      }
      if (r === "settings") {
        await t.audioOutputSync({ from: "settings", request: true }).catch(() => {});
        return;
      }
      try {
        await t.onAudioOutputLost((text) => {
          if (device.selected) fallBack(String(text));
        });
      } catch (e) {
        log("audio_output_lost の購読に失敗", e);
      }
      await enqueue(async () => {
        const stored = device.selected;
        if (!stored) return;
        try {
          await t.audioOutputSelect(stored.id);
        } catch (e) {
          fallBack(errorText(e));
          return;
        }
        chooseNative();
        device = { ...device, fallback: null };
        changed();
      });
    })();
    return started;
  };

  return {
    engine,
    onAudioEvent,
    activeAudioChannels,
    onAudioChange: (l: () => void) => {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
    masterMuted: () => muted,
    setMasterMuted,
    masterVolume: () => volume,
    setMasterVolume,
    trackPrefs,
    setTrackPrefs,
    outputDeviceState: (): OutputDeviceState => ({ selected: device.selected, fallback: device.fallback }),
    selectOutputDevice,
    startAudioOutput,
  };
}

export type AudioOutput = ReturnType<typeof createAudioOutput>;
