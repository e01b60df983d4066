// Every channel of the receivers' presets once, with its receiver, activity and live figures. The figures
// are read once a second from the page's memory and the store, not on every event.

import { useEffect, useLayoutEffect, useState } from "react";
import { ClipMark } from "../../components/ClipMark";
import { Clipped } from "../../components/Clipped";
import { HintTip } from "../../components/HintTip";
import { RATE_WINDOW_MS, liveStats } from "../../lib/liveStats";
import { measure } from "../../lib/timeline";
import { dbText, rateClass, rateText } from "../../lib/rates";
import { pageTicker, type Ticker } from "../../lib/ticker";
import type { AppConfig, Channel, Preset, RadioConfig } from "../../lib/transport";
import { allChannels, inCaptureWindow, presetChannels } from "../../lib/view";
import { centreMhzText } from "../../lib/waterfall";
import { appStore, useApp } from "../../stores/appStore";
import { localPrefs, useLocalPrefs } from "../../stores/localPrefs";
import { toggleMonitored } from "../../stores/monitoring";
import { GainStatusRows } from "./GainStatusRows";

export const ACTIVITY_MS = 3000;
const SECONDS = RATE_WINDOW_MS / 1000;
const DECODE_HINT = `直近 ${SECONDS} 秒に届くはずの枠のうち、中身の誤り検査を通った枠（と空線の枠）の割合。データ波は 16 枠のうち確かめられる 14 枠で数える。上りの波と、枠がほとんど出ていない波は「—」`;
const SYNC_HINT = `直近 ${SECONDS} 秒に出力した枠のうち、同期語が欠けずに（ma 1.00）読み取れた枠の割合。落とした枠は数に入らない`;
const SIGNAL_HINT = "雑音の床に対する信号の大きさ [dB]。ウォーターフォールと同じスペクトルから求めた目安で、監視中の波にだけ出る";
const CLIP_HINT = "入力が飽和しているので、この dB には歪みが混ざっている";

export interface ChannelRow {
  channel: Channel;
  monitor: RadioConfig | null;
  receiver: RadioConfig | null;
}

export function channelRows(config: AppConfig, presets: readonly Preset[]): ChannelRow[] {
  return allChannels(config, presets).map((channel) => {
    const monitor = config.radios.find((r) => r.monitored.includes(channel.id)) ?? null;
    const receiver =
      monitor ??
      config.radios.find(
        (r) => presetChannels(r, presets).some((c) => c.id === channel.id) && inCaptureWindow(channel, r.center_hz ?? 0, r.sample_rate ?? 0),
      ) ??
      null;
    return { channel, monitor, receiver };
  });
}

function directionText(c: Channel): string {
  return `${c.direction === "up" ? "↑ 移動局" : "↓ 基地局"}${c.kind === "voice" ? " 音声" : ""}`;
}

export const RENDER_MEASURE = "channel-table";

// Room for "9,999,999" in the two count columns (widths count the padding too), so that counts of days of frames
// keep the columns in place.
const COUNT_WIDTH = "w-[9ch]";
const PADDED_COUNT_WIDTH = "w-[calc(9ch+0.5rem)]";

export function ChannelTable({ ticker = pageTicker }: { ticker?: Ticker }) {
  // The table's cost per render, from the start of its render to its commit, for the browser's performance
  // timeline.
  const started = performance.now();
  useLayoutEffect(() => {
    measure(RENDER_MEASURE, started);
  });
  const config = useApp((s) => s.config);
  const presets = useApp((s) => s.presets);
  const onlyMonitored = useLocalPrefs((s) => s.channelsMonitoredOnly);
  const [, tick] = useState(0);
  useEffect(() => ticker.every(1000, () => tick((n) => n + 1)), [ticker]);
  const now = ticker.now();
  const counts = appStore.getState().counts;
  const all = channelRows(config, presets);
  const rows = onlyMonitored ? all.filter((r) => r.monitor) : all;
  const hidden = all.length - rows.length;
  const covered = onlyMonitored ? config.radios.filter((r) => rows.some((x) => x.monitor === r)) : config.radios;
  const toggle = (row: ChannelRow) => {
    if (row.receiver) toggleMonitored(row.receiver.id, row.channel.id);
  };
  return (
    <div className="flex flex-col gap-1">
      <header className="flex flex-wrap items-center gap-3">
        <b>チャンネル一覧</b>
        <span className="text-neutral-400">行クリックで監視 ON/OFF</span>
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={onlyMonitored} onChange={(e) => localPrefs.getState().setChannelsMonitoredOnly(e.currentTarget.checked)} />
          監視中だけ表示
        </label>
      </header>
      {hidden > 0 && <p className="text-neutral-400">ほか {hidden} 波を隠しています</p>}
      <GainStatusRows receivers={covered} now={now} />
      {rows.length === 0 ? (
        <p className="text-neutral-400">監視中の波がありません。チェックを外すと全部の波が出ます</p>
      ) : (
        // As wide as its content but never wider than the panel, one line a row: the texts (group, direction,
        // receiver) give way first, cut with an ellipsis and whole in their title; the figures keep their widths.
        <table aria-label="チャンネル一覧" className="max-w-full self-start font-mono tabular whitespace-nowrap">
          <thead>
            <tr className="text-left text-neutral-400">
              <th className="pr-2 font-normal" />
              <th className="pr-2 font-normal">ch</th>
              <th className="pr-2 font-normal">向き</th>
              <th className="pr-2 font-normal">周波数 [MHz]</th>
              <th className="pr-2 font-normal">無線機</th>
              <th className="pr-2 font-normal">活動</th>
              <th className="pr-2 font-normal">
                <HintTip text={DECODE_HINT}>復号率</HintTip>
              </th>
              <th className="pr-2 font-normal">
                <HintTip text={SYNC_HINT}>同期率</HintTip>
              </th>
              <th className="w-[calc(6ch+0.5rem)] pr-2 font-normal">
                <HintTip text={SIGNAL_HINT}>信号</HintTip>
              </th>
              <th className={`pr-2 text-right font-normal ${PADDED_COUNT_WIDTH}`}>枠</th>
              <th className={`text-right font-normal ${COUNT_WIDTH}`}>復号</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => {
              const { channel: c, monitor, receiver } = row;
              const name = c.name || c.id;
              const count = counts[c.id];
              const active = count !== undefined && now - count.lastAt < ACTIVITY_MS;
              const decode = monitor ? liveStats.decodeRate(c.id, now) : null;
              const sync = monitor ? liveStats.syncRate(c.id, now) : null;
              const receiverText = monitor ? monitor.label || monitor.id : receiver ? "—" : "窓外";
              return (
                <tr
                  key={c.id}
                  data-testid={`channel-${c.id}`}
                  className={monitor ? "bg-amber-950/40 hover:bg-amber-900/40" : receiver ? "hover:bg-neutral-800" : "opacity-50"}
                  onClick={() => toggle(row)}
                >
                  <td className="pr-2">
                    {receiver && (
                      <input
                        type="checkbox"
                        aria-label={name}
                        checked={monitor !== null}
                        className="accent-amber-500"
                        onClick={(e) => e.stopPropagation()}
                        onChange={() => toggle(row)}
                      />
                    )}
                  </td>
                  <td className="pr-2">
                    <Clipped text={String(c.group ?? "")} title={String(c.group ?? "")} />
                  </td>
                  <td className={`pr-2 ${c.direction === "up" ? "text-sky-300" : "text-amber-300"}`}>
                    <Clipped text={directionText(c)} title={directionText(c)} />
                  </td>
                  <td className="pr-2">{centreMhzText(c.freq_hz)}</td>
                  <td className="pr-2">
                    <Clipped text={receiverText} title={receiverText} />
                  </td>
                  <td className="pr-2">
                    <span role="img" aria-label={active ? "活動あり" : "活動なし"} className={`inline-block h-2 w-2 rounded-full ${active ? "bg-green-500" : "bg-neutral-600"}`} />
                  </td>
                  <td className={`pr-2 ${rateClass(decode)}`}>{rateText(decode)}</td>
                  <td className={`pr-2 ${rateClass(sync)}`}>{rateText(sync)}</td>
                  <td className="pr-2">
                    {monitor ? dbText(liveStats.signal(c.id, now)) : "—"}{" "}
                    <ClipMark saturation={monitor ? liveStats.saturation(monitor.id, now) : null} hint={CLIP_HINT} />
                  </td>
                  <td className="pr-2 text-right">{(count?.frames ?? 0).toLocaleString()}</td>
                  <td className="text-right">{(count?.events ?? 0).toLocaleString()}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

export function ChannelTablePanel({ ticker }: { ticker?: Ticker }) {
  return (
    <section aria-label="チャンネル" className="flex flex-col">
      <ChannelTable ticker={ticker} />
    </section>
  );
}
