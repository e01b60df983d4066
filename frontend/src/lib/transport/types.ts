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

export interface DeviceList {
  devices: Record<string, unknown>[];
  errors: unknown[];
}

export interface StateEntry {
  radio_id: string;
  state: RadioState;
}

export interface ServerInfo {
  version: string;
  mode: string;
  selfUpdate?: unknown;
}

export interface RadioPatch {
  monitored?: string[];
  gain?: Json;
  gainAuto?: boolean;
}

export type Unsubscribe = () => void;
