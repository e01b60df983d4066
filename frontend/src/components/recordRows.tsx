// Row layouts of the frame and decoded-information lists, and the channel names they show.

import { useMemo } from "react";
import type { ChannelOption } from "./LogList";
import type { AppConfig, Channel, DataRecord, FrameRecord, Preset } from "../lib/transport";
import {
  allChannels,
  downlinkKinds,
  frameFilterKind,
  frameKindClass,
  frameQualityLabel,
  frameSlotLabel,
  recordSearchText,
  uplinkKinds,
} from "../lib/view";
import { useApp } from "../stores/appStore";

export type Direction = "down" | "up" | "both";

// How a list reads a decoded record and a raw frame: the channel, the kind its filter sorts by, the text its
// search looks in.
export const recordAccess = { channelOf: (r: DataRecord) => r.ch, kindOf: (r: DataRecord) => r.kind, textOf: recordSearchText };
export const frameAccess = {
  channelOf: (f: FrameRecord) => f.ch,
  kindOf: frameFilterKind,
  textOf: (f: FrameRecord) => String(f.payload_hex ?? ""),
};

export function timeOfDay(ts: string): string {
  return ts.slice(11, 23);
}

export function dirArrow(dir: Direction): string {
  return dir === "up" ? "↑" : dir === "down" ? "↓" : "↑↓";
}

// "up" keeps only uplink records; "down" keeps every other one, so that a record without a direction stays.
const bothKinds = [...downlinkKinds, ...uplinkKinds.filter((k) => !(downlinkKinds as readonly string[]).includes(k))];

// The record kinds a decoded list of the direction offers.
export function decodedKinds(dir: Direction): readonly string[] {
  return dir === "down" ? downlinkKinds : dir === "up" ? uplinkKinds : bothKinds;
}

export function ofDirection<T extends { dir?: unknown }>(rows: T[], dir: Direction): T[] {
  if (dir === "both") return rows;
  return rows.filter((r) => (r.dir === "up") === (dir === "up"));
}

export function DirBadge({ dir }: { dir: unknown }) {
  return dir === "up" ? <span className="text-orange-400">↑</span> : <span className="text-sky-400">↓</span>;
}

function groupOf(c: Channel, id: string): string {
  const g = c["group"];
  return typeof g === "string" && g !== "" ? g : id;
}

// The channel filter's options (channels some receiver monitors) and each channel id's group name.
export function channelInfo(config: AppConfig, presets: readonly Preset[]) {
  const groups = new Map<string, string>();
  for (const p of presets) for (const c of p.channels) if (!groups.has(c.id)) groups.set(c.id, groupOf(c, c.id));
  const monitored = new Set(config.radios.flatMap((r) => r.monitored));
  const options: ChannelOption[] = allChannels(config, presets)
    .filter((c) => monitored.has(c.id))
    .map((c) => ({ id: c.id, label: `${groupOf(c, c.id)}${c.direction === "up" ? "↑" : "↓"}` }));
  return { options, groupOf: (id: string) => groups.get(id) ?? id };
}

export function useChannelInfo() {
  const config = useApp((s) => s.config);
  const presets = useApp((s) => s.presets);
  return useMemo(() => channelInfo(config, presets), [config, presets]);
}

export function frameRow(f: FrameRecord, showDir: boolean, group: (id: string) => string) {
  return (
    <>
      <span className="flex items-center gap-2 font-mono tabular whitespace-nowrap">
        <span className="text-neutral-400">{timeOfDay(f.ts)}</span>
        {showDir && <DirBadge dir={f.dir} />}
        <span className="inline-block w-8 truncate">{group(f.ch)}</span>
        <span className={`inline-block w-16 ${frameKindClass(f)}`}>{frameSlotLabel(f)}</span>
        <span className="inline-block w-20">{frameQualityLabel(f)}</span>
      </span>
      <span className="font-mono whitespace-nowrap text-neutral-500">{String(f.payload_hex ?? "")}</span>
    </>
  );
}

export function frameRowClass(f: FrameRecord): string {
  return f.kind === "idle" || f.kind === "noise" ? "opacity-45" : "";
}

export function decodedRow(r: DataRecord, lines: 1 | 2, showDir: boolean, group: (id: string) => string) {
  const head = (
    <>
      <span className="font-mono tabular text-neutral-400">{timeOfDay(r.ts).slice(0, 8)}</span>
      {showDir && <DirBadge dir={r.dir} />}
      <span className="inline-block w-24 shrink-0 truncate text-amber-300">{r.kind}</span>
    </>
  );
  if (lines === 2)
    return (
      <>
        <span className="flex items-center gap-2 whitespace-nowrap">
          {head}
          <span>{group(r.ch)}</span>
        </span>
        <span className="truncate">{r.summary}</span>
      </>
    );
  return (
    <>
      {head}
      <span>
        {group(r.ch)}: {r.summary}
      </span>
    </>
  );
}
