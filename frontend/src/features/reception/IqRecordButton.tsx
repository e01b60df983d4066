import { useEffect, useState } from "react";
import { HintTip } from "../../components/HintTip";
import { errorText, getTransport, type RadioState } from "../../lib/transport";
import { appStore, useApp } from "../../stores/appStore";
import { fileNameOf } from "./summaries";

export interface IqButtonLook {
  text: string;
  title: string;
  className: string;
  disabled: boolean;
}

// What the IQ button shows for a receiver's recording, the user's own wish and the receiver's state.
export function iqButtonLook(
  rec: { recording: boolean; path: string | null; bytes: number; startedAt: number } | undefined,
  manual: boolean,
  state: string,
  now: number,
): IqButtonLook {
  const recording = rec?.recording === true;
  const file = rec?.path ? fileNameOf(rec.path) : "";
  const elapsed = `${Math.max(0, Math.floor((now - (rec?.startedAt ?? now)) / 1000))}s ${((rec?.bytes ?? 0) / 1e6).toFixed(1)}MB`;
  const onFile = file ? `: ${file}` : "";
  let look: IqButtonLook;
  if (manual && !recording)
    look = { text: "開始待ち…", title: "録音の開始を待っている。押すと取り消す", className: "border-neutral-500 text-neutral-300", disabled: false };
  else if (manual)
    look = { text: `■ 停止 ${elapsed}`, title: `IQ を録音中${onFile}。押すと止める`, className: "border-red-600 bg-red-600 text-white", disabled: false };
  else if (recording)
    look = {
      text: `自動 ${elapsed}`,
      title: `音声に合わせて IQ を自動で録音中${onFile}。押すと音声が途切れても録音を続ける`,
      className: "border-red-500 text-red-400",
      disabled: false,
    };
  else
    look = {
      text: "● IQ 録音",
      title: `IQ（cu8）を出力先の iq フォルダに録音する${file ? `。前回: ${file}` : ""}`,
      className: "border-neutral-600 text-neutral-200",
      disabled: false,
    };
  if (state !== "running" && state !== "reconnecting") return { ...look, disabled: true, title: "受信中の無線機だけ録音できます" };
  if (state === "reconnecting" && !manual) return { ...look, disabled: true, title: "再接続中は録音を始められません" };
  return look;
}

export function IqRecordButton({ radioId, state }: { radioId: string; state: RadioState | undefined }) {
  const rec = useApp((s) => s.iqRecording[radioId]);
  const manual = useApp((s) => s.iqManual[radioId] ?? false);
  const [, tick] = useState(0);
  const recording = rec?.recording === true;
  useEffect(() => {
    if (!recording) return;
    const id = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [recording]);
  const look = iqButtonLook(rec, manual, state?.state ?? "idle", Date.now());
  const press = () => {
    const on = !manual;
    getTransport()
      .setIqRecording(radioId, on)
      .then(() => appStore.getState().setIqManual(radioId, on))
      .catch((e) => appStore.getState().toast(`IQ 録音に失敗: ${errorText(e)}`));
  };
  return (
    <span className="inline-flex items-center gap-1">
      {recording && (rec?.dropped_chunks ?? 0) > 0 && (
        <span className="text-amber-400">
          <HintTip text="ディスクへの書き込みが追いつかず、録音から抜けたチャンクの数">欠け</HintTip> {rec!.dropped_chunks.toLocaleString()}
        </span>
      )}
      <button type="button" title={look.title} disabled={look.disabled} className={`rounded border px-2 font-mono tabular disabled:opacity-40 ${look.className}`} onClick={press}>
        {look.text}
      </button>
    </span>
  );
}
