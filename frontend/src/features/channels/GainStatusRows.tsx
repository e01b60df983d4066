import { HintTip } from "../../components/HintTip";
import { liveStats } from "../../lib/liveStats";
import type { RadioConfig } from "../../lib/transport";
import { gainStatusClass, gainStatusText, saturationClass } from "./gainStatus";

const SATURATION_HINT =
  "入力の ADC の上限・下限に張り付いたサンプルの割合（直近 1 秒）。Airspy・SoapySDR・SpyServer は受信機やサーバーが間引いたあとの値で数えるので、小さく見えることがある";

export function GainStatusRows({ receivers, now }: { receivers: readonly RadioConfig[]; now: number }) {
  const rows = receivers.flatMap((r) => {
    const input = liveStats.input(r.id, now);
    return input ? [{ r, input, saturation: liveStats.saturation(r.id, now) }] : [];
  });
  if (rows.length === 0) return null;
  return (
    <ul aria-label="ゲインの状態" className="flex flex-col gap-0.5 font-mono tabular">
      {rows.map(({ r, input, saturation }) => {
        const reason = gainStatusText(input.auto);
        return (
          <li key={r.id} className="flex flex-wrap gap-x-3" data-testid={`gain-${r.id}`}>
            <b className="font-sans">{r.label || r.id}</b>
            <span>ゲイン {String(input.gain)}</span>
            <span>{input.auto === "manual" ? "手動" : "自動（アプリが調整）"}</span>
            <span className={saturationClass(saturation)}>
              <HintTip text={SATURATION_HINT}>飽和 {saturation === null ? "—" : `${(saturation * 100).toFixed(2)}%`}</HintTip>
            </span>
            {reason && <span className={gainStatusClass(input.auto)}>{reason}</span>}
          </li>
        );
      })}
    </ul>
  );
}
