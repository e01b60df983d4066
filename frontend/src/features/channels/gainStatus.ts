// The reason, if any, why the automatic gain cannot do its job, from the input record's "auto".

import type { InputRecord } from "../../lib/liveStats";

export function gainStatusText(auto: InputRecord["auto"]): string | null {
  if (typeof auto === "object" && auto !== null) {
    if (auto.unavailable === "server_forbids") return "このサーバーではゲインを変えられません";
    if (auto.unavailable === "tuner_agc") return "チューナーの AGC と同時には使えません";
    return "このソースではゲインを変えられません";
  }
  if (auto === "lowered") return "ゲインを下げています";
  if (auto === "at_floor_clipping") return "下限でも飽和しています";
  return null;
}

export function gainStatusClass(auto: InputRecord["auto"]): string {
  return auto === "lowered" ? "text-neutral-400" : "text-amber-400";
}

export function saturationClass(s: number | null): string {
  if (s === null) return "text-neutral-500";
  if (s >= 0.01) return "text-red-400";
  if (s >= 0.001) return "text-amber-400";
  return "text-green-400";
}
