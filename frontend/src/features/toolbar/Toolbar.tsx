import { useState } from "react";
import { errorText, getTransport } from "../../lib/transport";
import { appStore, useApp } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { receivingDot, receivingState, receivingText } from "./receiving";

// The audio engine's two calls the button makes; the audio controls register the real ones.
export const toolbarAudio = {
  resume: (): void => {},
  stop: (): void => {},
};

export function ReceivingPill() {
  const state = useApp((s) => receivingState(s.statuses));
  return (
    <span className="flex items-center gap-1.5 rounded-full border border-neutral-700 px-2 py-0.5">
      <span aria-hidden className={`inline-block h-2 w-2 rounded-full ${receivingDot[state]}`} />
      <span>{receivingText[state]}</span>
    </span>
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

export function Toolbar() {
  return (
    <div role="toolbar" aria-label="ツールバー" className="flex flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1.5">
      <StartStopButton />
      <ReceivingPill />
      <button
        type="button"
        className="rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800"
        onClick={() => appStore.getState().openSettings()}
      >
        ⚙ 設定
      </button>
    </div>
  );
}
