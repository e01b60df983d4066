// Shapes the page relies on; the native side's JSON carries more, which passes through untouched.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface RadioState {
  state: "idle" | "opening" | "running" | "reconnecting" | "error" | string;
  message?: string;
}

export interface PlaybackState {
  pos: number;
  total: number;
  sample_rate: number;
  speed: number;
  paused: boolean;
  ended: boolean;
  started_utc: string | null;
}

export interface FrameRecord {
  ts: string;
  radio: string;
  ch: string;
  dir: string;
  kind: string;
  [key: string]: unknown;
}

export interface DataRecord {
  ts: string;
  radio: string;
  ch: string;
  dir: string;
  si?: unknown;
  kind: string;
  summary: string;
  detail?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface AudioEvent {
  type: "audio";
  radio_id: string;
  channel_id: string;
  seq: number;
  pcm: number[];
}

export interface WaterfallEvent {
  type: "waterfall";
  radio_id: string;
  seq: number;
  center_hz: number;
  span_hz: number;
  bins: number[];
}

export type EngineEvent =
  | AudioEvent
  | WaterfallEvent
  | { type: "frame"; channel_id: string; rec: FrameRecord }
  | { type: "data"; channel_id: string; rec: DataRecord }
  | {
      type: "radio_status";
      radio_id: string;
      state: RadioState;
      queue_fill: number;
      dropped: number;
      overflow: number;
      playback?: PlaybackState | null;
    }
  | {
      type: "iq_recording";
      radio_id: string;
      recording: boolean;
      trigger: string;
      path?: string | null;
      bytes?: number;
      dropped_chunks: number;
    }
  | { type: "writer_error"; path: string; message: string }
  | { type: "tcp_sink_status"; target: string; connected: boolean; last_error: string | null; dropped: number }
  | { type: "process_stats"; cpu_percent: number; cores: number }
  | { type: "rx_quality"; radio_id: string; [key: string]: unknown }
  | { type: "constellation"; channel_id: string; [key: string]: unknown };

export type Notice = "config_changed" | "presets_changed";

export interface Channel {
  id: string;
  name?: string;
  freq_hz: number;
  direction?: string;
  kind?: string;
  [key: string]: unknown;
}

export interface Preset {
  id: string;
  origin?: string;
  label: string;
  center_hz: number;
  tables?: string;
  channels: Channel[];
}

export interface PresetList {
  presets: Preset[];
  skipped: { file: string; reason: string }[];
}

export interface RadioConfig {
  id: string;
  label?: string;
  preset?: string | null;
  center_hz?: number;
  sample_rate?: number;
  monitored: string[];
  [key: string]: unknown;
}

export interface OutputConfig {
  dir: string;
  write_frames: boolean;
  write_events: boolean;
  write_audio: boolean;
  iq_on_voice: boolean;
  day_boundary_hour: number;
  tcp: { enabled: boolean; host: string; port: number; frames: boolean; events: boolean };
  [key: string]: unknown;
}

export interface DisplayConfig {
  frame_columns: "split" | "merged";
  show_frames: boolean;
  waterfall_db: [number, number];
  [key: string]: unknown;
}

export interface AppConfig {
  radios: RadioConfig[];
  display: DisplayConfig;
  output: OutputConfig;
  [key: string]: unknown;
}

// One receiver the device listing found; `args` are the SoapySDR arguments that open it again. The listing
// writes both of the last two; the page reads a missing one as none.
export interface ListedDevice {
  driver: string;
  serial: string;
  label: string;
  unique: boolean;
  soapy_driver?: string | null;
  args?: Record<string, string>;
}

export interface DeviceList {
  devices: ListedDevice[];
  errors: string[];
}

// The SoapySDR library: loaded (with its versions and path), failing to load, or absent.
export interface SoapyStatus {
  state: "loaded" | "error" | "not_found";
  lib_version?: string;
  abi_version?: string;
  path?: string;
  message?: string;
}

export interface SoapyGainElement {
  name: string;
  min_db: number;
  max_db: number;
  step_db: number;
}

// What a SoapySDR device offers: its gain stages, automatic gain, sample-rate ranges and bias tee.
export interface SoapyCaps {
  gains: SoapyGainElement[];
  has_agc: boolean;
  rate_ranges: [number, number][];
  bias_t: boolean;
}

export type VoiceSpeed = "slow" | "normal" | "fast";

// The voice clean-up's settings, as stored and as sent back.
export interface VoiceTuning {
  auto: boolean;
  agc_enabled: boolean;
  target_dbfs: number;
  max_boost_db: number;
  speed: VoiceSpeed;
  gate_dbfs: number;
  fixed_gain_db: number;
  noise_reduction: number;
  low_cut_hz: number;
  high_cut_hz: number;
  presence_db: number;
  compression: number;
}

// Samples through a named clean-up chain, and what comes back: the samples to play and the chain's meters.
export interface TuningPreviewRequest {
  session: string;
  reset: boolean;
  channel?: string | null;
  pcm: number[];
  bypass: boolean;
  last: boolean;
}

export interface TuningPreview {
  pcm: number[];
  inputDb: number;
  gainDb: number;
  outputDb: number;
}

// A file of the output folder; `name` is relative to it ("replay/..." for a played-back recording's files).
export type OutputFile = {
  name: string;
  kind: "frames" | "events" | "wav" | "stats";
  business_day: string;
  channel: string | null;
  size: number;
  modified: number;
  replay: boolean;
};

// One recorded call of a business day.
export type CallRecord = {
  name: string;
  channel: string;
  started_at: string;
  duration_sec: number;
  train_nos: string[];
};

export interface JsonlChunk {
  lines: string[];
  next_offset: number | null;
}

// The built-in web console as it runs, or as stored when it does not (with the reason it could not start).
export interface WebConsoleStatus {
  enabled: boolean;
  port: number;
  hosts: string[];
  url: string | null;
  error: string | null;
  auth_user: string | null;
}

// A change of the console's login: a new user and password, or none.
export type WebConsoleAuth = null | { type: "set"; user: string; password: string } | { type: "clear" };

export interface StateEntry {
  radio_id: string;
  state: RadioState;
}

export interface ServerInfo {
  version: string;
  mode: string;
  selfUpdate?: boolean;
}

export interface RadioPatch {
  monitored?: string[];
  gain?: Json;
  gainAuto?: boolean;
}

export type Unsubscribe = () => void;
