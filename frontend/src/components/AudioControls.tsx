// The listener's controls: master mute and volume, the channels heard now (a click mutes one), and the
// per-channel popover of mute, volume and left/right. Every touch also unlocks the page's sound.

import { useState, useSyncExternalStore } from "react";
import {
  activeAudioChannels,
  audioEngine,
  audioNow,
  carriesAudio,
  masterMuted,
  masterVolume,
  onAudioChange,
  setMasterMuted,
  setMasterVolume,
  setTrackPrefs,
  trackPrefs,
  type Pan,
} from "../lib/audio";
import type { Channel } from "../lib/transport";
import { allChannels } from "../lib/view";
import { useApp } from "../stores/appStore";
import { Clipped } from "./Clipped";
import { popScroll, usePopover } from "./usePopover";

let version = 0;
const subscribe = (cb: () => void) =>
  onAudioChange(() => {
    version++;
    cb();
  });

// Re-renders the caller after every change of the audio settings, the device state or the heard channels.
export function useAudioChange(): number {
  return useSyncExternalStore(subscribe, () => version);
}

const touch = () => audioEngine.resume();

const panWords: [Pan, string][] = [
  ["left", "左"],
  ["both", "両方"],
  ["right", "右"],
];

const nameOf = (c: Channel | undefined, id: string) => (c?.name ? c.name : id);

function useChannels(): Channel[] {
  const config = useApp((s) => s.config);
  const presets = useApp((s) => s.presets);
  return allChannels(config, presets);
}

function HeardChips() {
  const radios = useApp((s) => s.config.radios);
  const channels = useChannels();
  const heard = activeAudioChannels(audioNow());
  const allMuted = masterMuted();
  // The chips take the room the toolbar's line has: their own width never counts for the line (contain:
  // inline-size), so a call that starts or ends never wraps the toolbar to a new line. That room is at least what
  // two chips need with their receivers' labels cut to an ellipsis, so each one's group and arrow stay in view;
  // a third and more scroll sideways past it.
  return (
    <span
      className="orvek-chips flex min-w-[10.5em] flex-[1_1_10.5em] items-center gap-1 overflow-x-auto whitespace-nowrap"
      style={{ contain: "inline-size" }}
    >
      {heard.length === 0 && <span className="text-neutral-400">音声なし</span>}
      {heard.map((h) => {
        const c = channels.find((x) => x.id === h.channelId);
        const label = c ? (radios.find((r) => r.id === h.radioId)?.label ?? "") : "";
        const group = c ? `${String(c["group"] ?? "")}${c.direction === "up" ? "↑" : "↓"}` : h.channelId;
        const p = trackPrefs(h.channelId);
        const pan = p.pan === "left" ? "L" : p.pan === "right" ? "R" : "";
        const look = p.muted
          ? "line-through text-neutral-500 border-neutral-700"
          : allMuted
            ? "text-neutral-500 border-neutral-700"
            : "text-sky-200 border-sky-600 bg-sky-900/40";
        return (
          <button
            key={h.channelId}
            type="button"
            aria-pressed={!p.muted}
            title={`${nameOf(c, h.channelId)}（クリックでミュートを切り替え）`}
            // Its text whole, as the parts below (blocks in a row) would not be read with the blank between them.
            aria-label={`${label !== "" ? `${label} ` : ""}${group}${pan}`}
            className={`flex items-baseline rounded border px-1.5 py-0.5 ${look}`}
            onClick={() => {
              touch();
              setTrackPrefs(h.channelId, { muted: !p.muted });
            }}
          >
            {/* The label is what gives way, down to its ellipsis; group and arrow stay whole. */}
            {label !== "" && <Clipped text={label} min="1em" />}
            <span className="whitespace-pre">{label !== "" ? ` ${group}` : group}</span>
            {pan !== "" && (
              <span className="ml-1 font-mono" title={p.pan === "left" ? "左だけで鳴らしています" : "右だけで鳴らしています"}>
                {pan}
              </span>
            )}
          </button>
        );
      })}
    </span>
  );
}

function ChannelRows() {
  const radios = useApp((s) => s.config.radios);
  const channels = useChannels().filter((c) => carriesAudio(c) && radios.some((r) => r.monitored.includes(c.id)));
  if (channels.length === 0) return <p className="px-2 py-1 text-neutral-400">監視中の音声の波がありません</p>;
  return (
    <>
      {channels.map((c) => {
        const name = nameOf(c, c.id);
        const p = trackPrefs(c.id);
        const set = (patch: Parameters<typeof setTrackPrefs>[1]) => {
          touch();
          setTrackPrefs(c.id, patch);
        };
        return (
          <div key={c.id} className="flex flex-wrap items-center gap-2 px-2 py-1">
            <label className="flex min-w-40 items-center gap-1" title="チェックするとこの波を鳴らさない">
              <input type="checkbox" aria-label={`${name} をミュート`} checked={p.muted} onChange={(e) => set({ muted: e.target.checked })} />
              <span className={p.muted ? "line-through text-neutral-500" : ""}>{name}</span>
            </label>
            <input
              type="range"
              min={0}
              max={1}
              step={0.05}
              aria-label={`${name} の音量`}
              value={p.volume}
              onChange={(e) => set({ volume: Number(e.target.value) })}
            />
            <span role="group" aria-label={`${name} の左右`} className="flex">
              {panWords.map(([pan, word]) => (
                <button
                  key={pan}
                  type="button"
                  aria-pressed={p.pan === pan}
                  className={`border border-neutral-600 px-1.5 ${p.pan === pan ? "bg-sky-800" : "hover:bg-neutral-800"}`}
                  onClick={() => set({ pan })}
                >
                  {word}
                </button>
              ))}
            </span>
          </div>
        );
      })}
    </>
  );
}

function PerChannelButton() {
  const [open, setOpen] = useState(false);
  const { anchorRef, popRef, style, portal } = usePopover<HTMLButtonElement>(open, () => setOpen(false));
  return (
    <>
      <button
        ref={anchorRef}
        type="button"
        title="波ごとのミュート・音量・左右"
        aria-haspopup="true"
        aria-expanded={open}
        className="shrink-0 rounded border border-neutral-600 px-2 py-0.5 whitespace-nowrap hover:bg-neutral-800"
        onClick={() => {
          touch();
          setOpen((o) => !o);
        }}
      >
        波ごと ▾
      </button>
      {open &&
        portal(
          <div
            ref={popRef}
            role="dialog"
            aria-label="波ごとのミュート・音量・左右"
            style={style}
            className={`flex flex-col ${popScroll} rounded border border-neutral-600 bg-neutral-900 p-1 shadow-lg`}
          >
            <ChannelRows />
          </div>,
        )}
    </>
  );
}

export function AudioControls({ compact = false, perWave = false }: { compact?: boolean; perWave?: boolean }) {
  useAudioChange();
  const muted = masterMuted();
  return (
    <span className={`flex items-center gap-1.5 ${compact ? "" : "min-w-0 flex-[1_1_auto]"}`}>
      <button
        type="button"
        title={muted ? "ミュート中（クリックで解除）" : "ミュート"}
        className="shrink-0 rounded border border-neutral-600 px-1.5 py-0.5 hover:bg-neutral-800"
        onClick={() => {
          touch();
          setMasterMuted(!muted);
        }}
      >
        <span className="emoji">{muted ? "🔇" : "🔊"}</span>
      </button>
      <input
        type="range"
        min={0}
        max={1}
        step={0.05}
        aria-label="音量"
        className="w-20 shrink-0"
        value={masterVolume()}
        onChange={(e) => {
          touch();
          setMasterVolume(Number(e.target.value));
        }}
      />
      {!compact && <HeardChips />}
      {(!compact || perWave) && <PerChannelButton />}
    </span>
  );
}
