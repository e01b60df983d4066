import { useEffect, useState } from "react";
import { ClipMark } from "../../components/ClipMark";
import { HintTip } from "../../components/HintTip";
import { liveStats } from "../../lib/liveStats";
import { rateClass, rateText } from "../../lib/rates";
import { pageTicker, type Ticker } from "../../lib/ticker";
import { getTransport } from "../../lib/transport";
import { allChannels } from "../../lib/view";
import { centreMhzText } from "../../lib/waterfall";
import { useApp } from "../../stores/appStore";
import { localPrefs, useLocalPrefs } from "../../stores/localPrefs";
import { constellationStore, evmStrokes, scatterPoint, UNIT_RADIUS, DOT_RADIUS, type Point } from "./constellationStore";

export const WATCH_MS = 3000;
export const GATHERING_MS = 4000;
export const TITLE_HINT =
  "復調した差動シンボル（前のシンボルとの位相差）を重ねた図。「等化の後」は復号器の線形の等化器を通した点で、2 つの局の電波が重なる場所でも 4 つの塊に分かれる。「等化の前」は直近 0.5 秒の、復調したままの点。別の方法で救った枠もこの等化器の点で描くので、散って見えたり、合わずに図から外れたりして、復号率より悪く見えることがある。塊のあいだの弧は、等化器が取り除けなかった分。EVM は理想の 4 方向からの角度のずれ（小さいほど良い。上限は 45% 前後）。等化の後の目安は、良好な受信で 5〜10%、2 つの局が重なる場所で 26〜33%。";
export const NO_POINTS_TEXT = "等化の後の点を作れませんでした。前の知らせから新しく採れた枠が無いときと、等化が合わない枠ばかりのときは出ません（復号はできていることがあります）。";
export const UNSUPPORTED_TEXT = "つないでいるサーバーが等化の後の表示に対応していません（サーバーの更新が要ります）。";
const CLIP_HINT = "入力が飽和しているので、点の図と EVM には歪みが混ざる";

function useDocumentVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState === "visible");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState === "visible");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

function Scatter({ points, label }: { points: Point[]; label: string }) {
  return (
    <svg width={64} height={64} viewBox="0 0 64 64" role="img" aria-label={label} className="bg-neutral-900">
      <line x1={0} y1={32} x2={64} y2={32} stroke="#525252" strokeWidth={0.5} />
      <line x1={32} y1={0} x2={32} y2={64} stroke="#525252" strokeWidth={0.5} />
      <circle cx={32} cy={32} r={UNIT_RADIUS} fill="none" stroke="#737373" strokeDasharray="2 2" strokeWidth={0.5} />
      {points.map((p, i) => {
        const [x, y] = scatterPoint(p);
        return <circle key={i} cx={x} cy={y} r={DOT_RADIUS} fill="#7dd3fc" fillOpacity={0.55} />;
      })}
    </svg>
  );
}

function EvmLine({ values }: { values: (number | null)[] }) {
  return (
    <svg viewBox="0 0 160 40" preserveAspectRatio="none" className="h-10 w-full" aria-hidden>
      {[0.1, 0.2, 0.3, 0.4].map((g) => (
        <line key={g} x1={0} x2={160} y1={40 - (g / 0.5) * 40} y2={40 - (g / 0.5) * 40} stroke="#404040" strokeWidth={0.5} vectorEffect="non-scaling-stroke" />
      ))}
      {evmStrokes(values).map((d, i) => (
        <path key={i} d={d} fill="none" stroke="#fbbf24" strokeWidth={1.25} strokeLinecap="round" vectorEffect="non-scaling-stroke" />
      ))}
    </svg>
  );
}

const evmText = (v: number | null) => (v === null ? "—" : `${Math.round(v * 100)}%`);

export function ConstellationPanel({ visible: panelVisible = true, clock = pageTicker }: { visible?: boolean; clock?: Ticker }) {
  const config = useApp((s) => s.config);
  const presets = useApp((s) => s.presets);
  const stored = useLocalPrefs((s) => s.constellationView);
  const view = stored === "raw" ? "raw" : "eq";
  const documentVisible = useDocumentVisible();
  const visible = panelVisible && documentVisible;
  const [shownAt, setShownAt] = useState<number | null>(null);
  const [, tick] = useState(0);

  useEffect(() => {
    if (!visible) {
      setShownAt(null);
      return;
    }
    setShownAt(clock.now());
    const watch = () => {
      getTransport()
        .watchConstellation()
        .catch(() => {});
    };
    watch();
    return clock.every(WATCH_MS, watch);
  }, [visible, clock]);
  useEffect(() => clock.every(1000, () => tick((n) => n + 1)), [clock]);

  const now = clock.now();
  const rows = allChannels(config, presets).flatMap((c) => {
    const snap = constellationStore.latest(c.id, view, now);
    const decode = liveStats.decodeRate(c.id, now);
    if (!snap || (decode === null && liveStats.syncRate(c.id, now) === null)) return [];
    const monitor = config.radios.find((r) => r.monitored.includes(c.id));
    return [{ c, snap, decode, saturation: monitor ? liveStats.saturation(monitor.id, now) : null }];
  });
  const setView = (v: "raw" | "eq") => localPrefs.getState().setConstellationView(v);

  return (
    <section aria-label="コンスタレーション" className="flex flex-col gap-1">
      <header className="flex items-center gap-2">
        <HintTip text={TITLE_HINT} className="font-bold">
          コンスタレーション
        </HintTip>
        <span className="ml-auto flex gap-1">
          {(
            [
              ["eq", "等化の後"],
              ["raw", "等化の前"],
            ] as const
          ).map(([v, text]) => (
            <button
              key={v}
              type="button"
              aria-pressed={view === v}
              className={`rounded border px-2 ${view === v ? "border-amber-500 text-amber-300" : "border-neutral-700"}`}
              onClick={() => setView(v)}
            >
              {text}
            </button>
          ))}
        </span>
      </header>
      {rows.length === 0 ? (
        <p className="text-neutral-400">{shownAt !== null && now - shownAt < GATHERING_MS ? "集計しています…" : "受信できている波がありません"}</p>
      ) : (
        <table className="w-full table-fixed border-separate border-spacing-x-2 font-mono tabular">
          <colgroup>
            <col style={{ width: 76 }} />
            <col style={{ width: 64 }} />
            <col style={{ width: 36 }} />
            <col style={{ width: 40 }} />
            <col style={{ minWidth: 80 }} />
          </colgroup>
          <thead className="sticky top-0 bg-neutral-950 text-left text-neutral-400">
            <tr>
              <th className="font-normal">波</th>
              <th className="font-normal">点</th>
              <th className="font-normal">EVM</th>
              <th className="font-normal">復号率</th>
              <th className="font-normal">EVM（直近 60 秒）</th>
            </tr>
          </thead>
          <tbody>
            {rows.map(({ c, snap, decode, saturation }) => {
              const group = String(c.group ?? c.id);
              const dash = view === "eq" && snap.points.length === 0;
              return (
                <tr key={c.id} data-testid={`constellation-${c.id}`}>
                  <td>
                    <div className="truncate" title={group}>
                      {group}
                    </div>
                    <div className="text-xs text-neutral-400">{centreMhzText(c.freq_hz)}</div>
                    <ClipMark saturation={saturation} hint={CLIP_HINT} />
                  </td>
                  <td>
                    {dash ? (
                      <div className="flex h-16 w-16 items-center justify-center bg-neutral-900">
                        <HintTip text={"unsupported" in snap && snap.unsupported ? UNSUPPORTED_TEXT : NO_POINTS_TEXT}>—</HintTip>
                      </div>
                    ) : (
                      <Scatter points={snap.points} label={`${group} ${centreMhzText(c.freq_hz)} MHz の点（EVM ${evmText(snap.evm)}）`} />
                    )}
                  </td>
                  <td>{evmText(snap.evm)}</td>
                  <td className={rateClass(decode)}>{rateText(decode)}</td>
                  <td>
                    <EvmLine values={constellationStore.evmSeries(c.id, view, now)} />
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
