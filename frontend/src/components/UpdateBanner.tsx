import { useApp } from "../stores/appStore";
import { buttonClass } from "./styles";
import { reduceUpdate, runUpdate } from "../stores/updateOps";
import { bannerVisible, updatePercent, type UpdateMode, type UpdateState } from "../stores/updateReducer";

const word = (mode: UpdateMode) => (mode === "stable" ? "正式版" : "バージョン");

export function BetaBadge() {
  return <span className="ml-1 rounded border border-amber-500 px-1 text-xs text-amber-300">ベータ</span>;
}

function Progress({ percent }: { percent: number | null }) {
  return (
    <div
      role="progressbar"
      aria-label="更新の進み具合"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent ?? undefined}
      className="h-1.5 w-full overflow-hidden rounded bg-neutral-800"
    >
      <div
        data-pulsing={percent === null ? "true" : undefined}
        className={`h-full bg-amber-400 ${percent === null ? "animate-pulse" : ""}`}
        style={{ width: `${percent ?? 100}%` }}
      />
    </div>
  );
}

function Body({ s }: { s: UpdateState }) {
  switch (s.kind) {
    case "available":
      return (
        <>
          <div className="flex flex-wrap items-center gap-2">
            <span>
              {`新しいバージョン ${s.version}`}
              {s.prerelease && <BetaBadge />}
              {" があります"}
            </span>
            <small className="text-neutral-400">受信を止めてから更新し、アプリを再起動します</small>
            <span className="ml-auto" />
            <button type="button" className={buttonClass} onClick={() => void runUpdate({ type: "download" })}>
              更新して再起動
            </button>
            <button type="button" className={buttonClass} onClick={() => reduceUpdate({ type: "dismiss" })}>
              後で
            </button>
          </div>
          {s.notes.trim() !== "" && (
            <details>
              <summary>リリースノート</summary>
              <pre className="max-h-40 overflow-auto text-xs whitespace-pre-wrap">{s.notes}</pre>
            </details>
          )}
        </>
      );
    case "stopping":
      return (
        <span>
          {s.mode === "stable"
            ? `正式版 ${s.version} へ戻すため、受信を停止中…`
            : `バージョン ${s.version} へ更新するため、受信を停止中…`}
        </span>
      );
    case "downloading": {
      const percent = updatePercent(s);
      return (
        <>
          <span>{`${word(s.mode)} ${s.version} をダウンロード中…${percent === null ? "" : ` ${percent}%`}`}</span>
          <Progress percent={percent} />
        </>
      );
    }
    case "installing":
      return <span>{`${word(s.mode)} ${s.version} を適用しています。まもなく再起動します…`}</span>;
    case "error":
      return (
        <div className="flex flex-wrap items-center gap-2">
          <span>
            {s.mode === "stable"
              ? `正式版 ${s.version} へ戻せませんでした: ${s.message}`
              : `バージョン ${s.version} への更新に失敗しました: ${s.message}`}
          </span>
          <small className="text-neutral-300">受信は止まったままです。▶ 開始で再開できます</small>
          <span className="ml-auto" />
          <button type="button" className={buttonClass} onClick={() => void runUpdate({ type: "download" })}>
            再試行
          </button>
          <button type="button" className={buttonClass} onClick={() => reduceUpdate({ type: "dismiss" })}>
            閉じる
          </button>
        </div>
      );
    default:
      return null;
  }
}

// The bar over the desktop windows that offers an update and shows its progress.
export function UpdateBanner() {
  const s = useApp((x) => x.update);
  if (!bannerVisible(s)) return null;
  return (
    <div role="status" aria-label="アプリの更新" className="flex flex-col gap-1 border-b border-amber-600 bg-amber-950/60 px-3 py-1.5 text-amber-100">
      <Body s={s} />
    </div>
  );
}
