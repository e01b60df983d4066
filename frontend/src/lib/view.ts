// Shared vocabulary of the views: channel rules, record kinds, record texts, the list filter.

import type { AppConfig, Channel, DataRecord, FrameRecord, OutputConfig, Preset, RadioConfig } from "./transport";

export const sampleRateChoices = [256000, 1024000, 1536000, 2048000] as const;

export function inCaptureWindow(channel: Pick<Channel, "freq_hz">, centerHz: number, sampleRate: number): boolean {
  const d = Math.abs(channel.freq_hz - centerHz);
  return d >= 10_000 && d <= sampleRate / 2 - 75_000;
}

export function presetChannels(radio: RadioConfig, presets: readonly Preset[]): Channel[] {
  return presets.find((p) => p.id === radio.preset)?.channels ?? [];
}

export function allChannels(config: AppConfig, presets: readonly Preset[]): Channel[] {
  const seen = new Set<string>();
  const out: Channel[] = [];
  for (const r of config.radios)
    for (const c of presetChannels(r, presets)) {
      if (seen.has(c.id)) continue;
      seen.add(c.id);
      out.push(c);
    }
  return out;
}

export function applyPreset(radio: RadioConfig, preset: Preset): RadioConfig {
  return {
    ...radio,
    preset: preset.id,
    center_hz: preset.center_hz,
    monitored: preset.channels
      .filter((c) => inCaptureWindow(c, preset.center_hz, radio.sample_rate ?? 0))
      .map((c) => c.id),
  };
}

export const frameKinds = ["data", "idle", "voice", "silence", "unknown", "noise"] as const;
export const downlinkKinds = [
  "registration", "in_zone", "call", "call_radio", "call_end", "call_setup", "common_channel_status", "zone_info",
  "clock", "transfer", "notice", "notice_fragment", "sdu", "line_table", "service_ids", "service_info",
  "unknown_word", "unknown_frame",
] as const;
export const uplinkKinds = ["report_a", "report_b", "report_c", "t1", "t2", "t3", "unknown_frame"] as const;
export const initiallyHiddenKinds = ["common_channel_status", "unknown_word", "unknown_frame"] as const;

export function frameFilterKind(f: FrameRecord): string {
  if (f.kind === "voice" && (f.slot != null || (typeof f.burst_frame === "number" && f.burst_frame !== 0))) return "data";
  return f.kind;
}

export function frameSlotLabel(f: FrameRecord): string {
  if (f.slot != null) return `slot ${f.slot}`;
  if (typeof f.burst_frame === "number" && f.burst_frame !== 0) return `${f.burst_frame}枠`;
  return f.kind;
}

export function frameQualityLabel(f: FrameRecord): string {
  const ma = `ma ${Number(f.midamble ?? 0).toFixed(2)}`;
  return typeof f.fec_bits === "number" && f.fec_bits !== 0 ? `${ma}+${f.fec_bits}` : ma;
}

export function frameKindClass(f: FrameRecord): string {
  if (f.kind === "voice") return "text-sky-300";
  if (f.kind === "data") return "text-amber-300";
  return "";
}

const searchCache = new WeakMap<object, string>();

export function recordSearchText(r: DataRecord): string {
  let t = searchCache.get(r);
  if (t === undefined) {
    t = `${r.summary} ${"detail" in r ? JSON.stringify(r.detail) : ""}`;
    searchCache.set(r, t);
  }
  return t;
}

export interface RowFilter {
  ch?: string | null;
  hidden?: readonly string[];
  text?: string;
}

export interface RowAccess<T> {
  channelOf: (row: T) => string;
  kindOf: (row: T) => string;
  textOf: (row: T) => string;
}

export function filterRows<T>(rows: T[], f: RowFilter, a: RowAccess<T>): T[] {
  const words = (f.text ?? "").toLowerCase().split(/\s+/).filter((w) => w !== "");
  const hidden = f.hidden ?? [];
  if (!f.ch && hidden.length === 0 && words.length === 0) return rows;
  return rows.filter((row) => {
    if (f.ch && a.channelOf(row) !== f.ch) return false;
    if (hidden.includes(a.kindOf(row))) return false;
    if (words.length === 0) return true;
    const text = a.textOf(row).toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

export function recordingIndicator(output: Pick<OutputConfig, "write_frames" | "write_events" | "write_audio">): "ON" | "OFF" {
  return output.write_frames || output.write_events || output.write_audio ? "ON" : "OFF";
}
