import { useState, type ComponentType } from "react";
import { HintTip } from "../components/HintTip";
import { saveDisplayOption } from "../lib/displayOption";
import { isCoarsePointer, isTextEntryFocused } from "../lib/focus";
import type { DisplayConfig } from "../lib/transport";
import { recordingIndicator } from "../lib/view";
import { useWindowSize, type WindowSize } from "../lib/windowSize";
import { localPrefs } from "../stores/localPrefs";
import { useStore } from "zustand";
import { PanelMenu } from "./shell/PanelMenu";
import { errorText, getTransport, prefixedErrorText, SAVE_FAILED_PREFIX } from "../lib/transport";
import { appStore, useApp } from "../stores/appStore";
import { defaultConfig } from "../stores/defaultConfig";
import { receivingDot, receivingState, receivingText } from "../lib/receiving";

// The audio engine's two calls the button makes; the audio controls register the real ones.
export const toolbarAudio = {
  resume: (): void => {},
  stop: (): void => {},
};

// Places that later parts of the page fill: the audio controls (compact: per-channel form or not) and the
// voice tuning button.
export const toolbarSlots: {
  audio: ComponentType<{ compact: boolean; perChannel: boolean }> | null;
  tuning: ComponentType | null;
} = { audio: null, tuning: null };

export function ReceivingPill() {
  const state = useApp((s) => receivingState(s.statuses));
  return (
    <span className="flex items-center gap-1.5 rounded-full border border-neutral-700 px-2 py-0.5">
      <span aria-hidden className={`inline-block h-2 w-2 rounded-full ${receivingDot[state]}`} />
      <span>{receivingText[state]}</span>
    </span>
  );
}

function ReceivingDot() {
  const state = useApp((s) => receivingState(s.statuses));
  return (
    <HintTip text={receivingText[state]}>
      <span role="img" aria-label={receivingText[state]} className={`inline-block h-2.5 w-2.5 rounded-full ${receivingDot[state]}`} />
    </HintTip>
  );
}

export function StartStopButton() {
  const active = useApp((s) => receivingState(s.statuses) !== "stopped");
  // Nothing to apply until the user's configuration has been read.
  const loaded = useApp((s) => s.config !== defaultConfig);
  const [busy, setBusy] = useState(false);
  const onClick = async () => {
    const t = getTransport();
    const store = appStore.getState();
    setBusy(true);
    try {
      if (active) {
        try {
          await t.stopAll();
          toolbarAudio.stop();
        } catch (e) {
          store.toast(`停止に失敗: ${errorText(e)}`);
        }
      } else {
        toolbarAudio.resume();
        const config = appStore.getState().config;
        if (config === defaultConfig) return;
        try {
          await t.applyConfig(config);
        } catch (e) {
          store.toast(`設定の反映に失敗: ${errorText(e)}`);
        }
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      className="rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800 disabled:opacity-50"
      disabled={busy || (!active && !loaded)}
      onClick={onClick}
    >
      {active ? "■ 停止" : "▶ 開始"}
    </button>
  );
}

function RecordingPill() {
  const output = useApp((s) => s.config.output);
  const on = recordingIndicator(output) === "ON";
  return (
    <HintTip text={`記録先: ${String(output.dir ?? "")}`}>
      <span className="rounded-full border border-neutral-700 px-2 py-0.5">
        記録 <span className={on ? "text-green-400" : "text-neutral-400"}>{on ? "ON" : "OFF"}</span>
      </span>
    </HintTip>
  );
}

async function changeDisplay(change: Partial<DisplayConfig>): Promise<void> {
  const store = appStore.getState();
  try {
    await saveDisplayOption(
      store.config,
      change,
      (c) => getTransport().saveConfig(c),
      (c) => appStore.getState().setConfig(c),
      () => appStore.getState().config,
    );
  } catch (e) {
    appStore.getState().toast(prefixedErrorText(SAVE_FAILED_PREFIX, e));
  }
}

function DisplaySwitches() {
  const display = useApp((s) => s.config.display);
  return (
    <>
      <label className="flex items-center gap-1" title="ログ欄に生フレーム（ペイロード）の列を出すか。出さなくても受信と記録は続きます">
        <input type="checkbox" checked={display.show_frames} onChange={(e) => void changeDisplay({ show_frames: e.target.checked })} />
        生フレームの列
      </label>
      <label className="flex items-center gap-1">
        ログの列:{" "}
        <select
          title="生フレームと復号情報の列を、上り・下りで分けるか"
          className="rounded border border-neutral-600 bg-neutral-900 px-1"
          value={display.frame_columns}
          onChange={(e) => void changeDisplay({ frame_columns: e.target.value as DisplayConfig["frame_columns"] })}
        >
          <option value="split">上り・下りで分ける</option>
          <option value="merged">上り・下りをまとめる</option>
        </select>
      </label>
    </>
  );
}

// Collapsed unless chosen otherwise: on narrow windows, and on touch screens held sideways.
export function autoCollapsed(size: WindowSize, coarse: boolean): boolean {
  return size.width < 640 || (coarse && size.height < 500 && size.width > size.height);
}

function useCollapsed(size: WindowSize): boolean {
  const stored = useStore(localPrefs, (s) => s.toolbarCollapsed);
  const [auto, setAuto] = useState(() => autoCollapsed(size, isCoarsePointer()));
  // An on-screen keyboard resizes the window; the toolbar keeps its shape while one is typed into.
  const next = autoCollapsed(size, isCoarsePointer());
  if (next !== auto && !isTextEntryFocused()) setAuto(next);
  return stored ?? auto;
}

const button = "rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800";

export function Toolbar() {
  const size = useWindowSize();
  const collapsed = useCollapsed(size);
  const paused = useApp((s) => s.paused);
  const native = getTransport().native;
  const Audio = toolbarSlots.audio;
  const Tuning = toolbarSlots.tuning;
  const toggle = (
    <button
      type="button"
      className={button}
      title={collapsed ? "ツールバーを広げる" : "ツールバーを畳む"}
      aria-label={collapsed ? "ツールバーを広げる" : "ツールバーを畳む"}
      onClick={() => localPrefs.getState().setToolbarCollapsed(!collapsed)}
    >
      {collapsed ? "▾" : "▴"}
    </button>
  );
  return (
    <div role="toolbar" aria-label="ツールバー" className="flex flex-wrap items-center gap-1.5 border-b border-neutral-800 px-2 py-1.5 leading-5">
      {collapsed ? (
        <>
          <StartStopButton />
          <ReceivingDot />
          {Audio && <Audio compact perChannel={size.width >= 640} />}
          <span className="flex-1" />
          {toggle}
        </>
      ) : (
        <>
          <button
            type="button"
            className={button}
            title={native ? "設定を別のウィンドウで開く" : "設定を開く"}
            onClick={() => appStore.getState().openSettings()}
          >
            ⚙ 設定
          </button>
          <StartStopButton />
          {Tuning && <Tuning />}
          <ReceivingPill />
          <RecordingPill />
          <label className="flex items-center gap-1">
            <input type="checkbox" checked={paused} onChange={(e) => appStore.getState().setPaused(e.target.checked)} />
            表示を一時停止
          </label>
          {Audio && <Audio compact={false} perChannel />}
          <span className="flex-1" />
          <PanelMenu />
          <DisplaySwitches />
          {toggle}
        </>
      )}
    </div>
  );
}
