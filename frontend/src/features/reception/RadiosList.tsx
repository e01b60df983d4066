import { HintTip } from "../../components/HintTip";
import { liveStats } from "../../lib/liveStats";
import { dbText, rateClass, rateText } from "../../lib/rates";
import { errorText, getTransport, type RadioConfig } from "../../lib/transport";
import { presetChannels } from "../../lib/view";
import { RATE_WINDOW_MS } from "../../lib/liveStats";
import { centreMhzText } from "../../lib/waterfall";
import { appStore, useApp } from "../../stores/appStore";
import type { RadioStatus } from "../../stores/reducer";
import { IqRecordButton } from "./IqRecordButton";
import { PlaybackControl } from "./PlaybackControl";
import { radioLine } from "./summaries";

const SECONDS = RATE_WINDOW_MS / 1000;
export const DECODE_HINT = `直近 ${SECONDS} 秒に、この無線機の受信できている下りの波へ届くはずの枠のうち、中身の誤り検査を通った枠の割合`;
export const SYNC_HINT = `直近 ${SECONDS} 秒に、この無線機の受信できている波が出力した枠のうち、同期語が欠けずに読み取れた枠の割合。下りの波で復号率が出せないとき（上りだけの無線機など）に出す`;
const SIGNAL_HINT = "監視中の波の、雑音の床に対する信号の大きさ（いちばん弱い波〜いちばん強い波）。ウォーターフォールと同じスペクトルから求めた目安";
const QUEUE_HINT = "復号待ちの受信データがたまっている割合（4 秒ぶんで 100%）。高いままなら復号が実時間に追いついていない";
const DROP_HINT = "キューがあふれて捨てた受信データの数。捨てたぶんは復号も記録もされない";
const OVERFLOW_HINT = "SDR 本体側で取りこぼした回数";
const DROP_RED_MS = 5000;

export function signalRange(levels: readonly (number | null)[]): string {
  const v = levels.filter((x): x is number => x !== null);
  if (v.length === 0) return "—";
  const lo = Math.min(...v);
  const hi = Math.max(...v);
  if (Math.round(lo) === Math.round(hi)) return dbText(hi);
  return `${dbText(lo, false)}〜${dbText(hi)}`;
}

function dotClass(state: string): string {
  if (state === "running") return "bg-green-500";
  if (state === "error") return "bg-red-500";
  if (state === "opening" || state === "reconnecting") return "bg-amber-500";
  return "bg-neutral-500";
}

function Figures({ radio, status, now }: { radio: RadioConfig; status: RadioStatus | undefined; now: number }) {
  if (!status) return <span className="text-neutral-500">—</span>;
  const running = status.state.state === "running";
  const decode = liveStats.radioDecodeRate(radio.id, now);
  const rate = decode !== null ? decode : liveStats.radioSyncRate(radio.id, now);
  const queue = Math.round(status.queue_fill * 100);
  const dropRed = status.droppedAt !== undefined && now - status.droppedAt < DROP_RED_MS;
  return (
    <span className="flex flex-wrap gap-x-1 font-mono tabular" data-testid={`figures-${radio.id}`}>
      {running && (
        <>
          <HintTip text={decode !== null ? DECODE_HINT : SYNC_HINT}>{decode !== null ? "復号率" : "同期率"}</HintTip>
          <span className={rateClass(rate)}>{rateText(rate)}</span>
          <span>·</span>
          <HintTip text={SIGNAL_HINT}>信号</HintTip>
          <span>{signalRange(radio.monitored.map((c) => liveStats.signal(c, now)))}</span>
          <span>·</span>
        </>
      )}
      <HintTip text={QUEUE_HINT}>キュー</HintTip>
      <span className={queue >= 80 ? "text-red-400" : queue >= 50 ? "text-amber-400" : ""}>{queue}%</span>
      <HintTip text={DROP_HINT}>落ち</HintTip>
      <span className={dropRed ? "text-red-400" : status.dropped > 0 ? "text-amber-400" : ""}>{status.dropped.toLocaleString()}</span>
      <HintTip text={OVERFLOW_HINT}>overflow</HintTip>
      <span className={status.overflow > 0 ? "text-amber-400" : ""}>{status.overflow}</span>
    </span>
  );
}

export function RadiosList({ now = Date.now() }: { now?: number }) {
  const radios = useApp((s) => s.config.radios);
  const presets = useApp((s) => s.presets);
  const statuses = useApp((s) => s.statuses);
  const cpu = useApp((s) => s.processStats);
  const restart = (id: string) =>
    getTransport()
      .restartRadio(id)
      .catch((e) => appStore.getState().toast(`再接続に失敗: ${errorText(e)}`));
  return (
    <section aria-label="無線機" className="flex flex-col gap-2">
      <header className="flex items-center gap-2">
        <b>無線機</b>
        <span className="ml-auto flex gap-2 text-neutral-400">
          {cpu && (
            <span className="font-mono tabular">
              <HintTip text={`このアプリの CPU 使用率（端末の全 ${cpu.cores} コアに対する割合）。1 コアを 100% とすると ${Math.round(cpu.cpu_percent)}%`}>CPU</HintTip>{" "}
              {Math.round(cpu.cpu_percent / Math.max(1, cpu.cores))}%
            </span>
          )}
          <span>監視周波数と状態</span>
        </span>
      </header>
      <ul className="flex flex-col gap-2">
        {radios.map((radio) => {
          const status = statuses[radio.id];
          const state = status?.state.state ?? "idle";
          const channels = presetChannels(radio, presets);
          const monitored = radio.monitored.map((id) => channels.find((c) => c.id === id)).filter((c) => c !== undefined);
          return (
            <li key={radio.id} className="flex flex-col gap-0.5 rounded border border-neutral-800 p-2" data-testid={`radio-${radio.id}`}>
              <span className="flex items-center gap-2">
                <span aria-hidden className={`inline-block h-2 w-2 rounded-full ${dotClass(state)}`} />
                <span>{radio.label || radio.id}</span>
              </span>
              <span className="font-mono tabular text-neutral-400">{radioLine(radio, centreMhzText)}</span>
              {monitored.length > 0 && (
                <span className="flex flex-wrap gap-x-3 font-mono tabular">
                  {monitored.map((c) => (
                    <span key={c.id} className={c.direction === "up" ? "text-sky-300" : "text-amber-300"}>
                      {String(c.group ?? c.id)} {centreMhzText(c.freq_hz)}
                    </span>
                  ))}
                </span>
              )}
              {state === "error" && (
                <span className="flex items-center gap-2 text-red-400">
                  {status?.state.message}
                  <button type="button" className="rounded border border-red-500 px-2" onClick={() => restart(radio.id)}>
                    再接続
                  </button>
                </span>
              )}
              {state === "reconnecting" && <span className="text-amber-400"> 再接続中: {status?.state.message}</span>}
              {state === "running" && status?.playback && <PlaybackControl radioId={radio.id} playback={status.playback} />}
              <span className="flex flex-wrap items-center gap-2">
                <IqRecordButton radioId={radio.id} state={status?.state} />
                <Figures radio={radio} status={status} now={now} />
              </span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
