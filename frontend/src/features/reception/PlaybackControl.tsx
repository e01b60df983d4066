import { useState } from "react";
import { errorText, getTransport, type Json, type PlaybackState } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { clockText, localStamp } from "./summaries";

const speeds: [number, string][] = [
  [0.5, "0.5×"],
  [1, "1×"],
  [2, "2×"],
  [4, "4×"],
  [0, "最速"],
];

const SPEED_TITLE = "再生の速さ。最速でも取りこぼさず、キューの割合が上がるだけ";
const SEEK_TITLE = "離した位置から読み直す。前後の数秒は読めないことがある";

export function PlaybackControl({ radioId, playback }: { radioId: string; playback: PlaybackState }) {
  const [dragged, setDragged] = useState<number | null>(null);
  const rate = playback.sample_rate > 0 ? playback.sample_rate : 1;
  const total = Math.floor(playback.total / rate);
  const position = dragged ?? Math.min(total, Math.floor(playback.pos / rate));
  const send = (command: Json) =>
    getTransport()
      .cu8Control(radioId, command)
      .catch((e) => appStore.getState().toast(`再生の操作に失敗: ${errorText(e)}`));
  const release = () => {
    if (dragged === null) return;
    send({ type: "seek", samples: Math.round(dragged * rate) });
    setDragged(null);
  };
  const started = playback.started_utc ? Date.parse(playback.started_utc) : NaN;
  const play = playback.ended
    ? { text: "先頭から再生", title: "終端に着いて止まっている。押すと先頭から読み直す" }
    : { text: playback.paused ? "再生" : "一時停止", title: undefined };
  return (
    <div className="flex flex-wrap items-center gap-2 font-mono tabular">
      <button
        type="button"
        title={play.title}
        className="rounded border border-neutral-600 px-2"
        onClick={() => send({ type: playback.paused || playback.ended ? "resume" : "pause" })}
      >
        {play.text}
      </button>
      <input
        type="range"
        min={0}
        max={total}
        step={1}
        value={position}
        title={SEEK_TITLE}
        aria-label={SEEK_TITLE}
        onChange={(e) => setDragged(Number(e.currentTarget.value))}
        onPointerUp={release}
        onKeyUp={release}
        onBlur={release}
      />
      <span>
        {clockText(position)} / {clockText(total)}
      </span>
      <select
        title={SPEED_TITLE}
        aria-label={SPEED_TITLE}
        value={String(playback.speed)}
        className="rounded border border-neutral-700 bg-neutral-900"
        onChange={(e) => send({ type: "speed", speed: Number(e.currentTarget.value) })}
      >
        {speeds.map(([v, t]) => (
          <option key={v} value={String(v)}>
            {t}
          </option>
        ))}
      </select>
      {Number.isFinite(started) ? (
        <span title="録音した時刻">{localStamp(started + Math.floor(position * 1000))}</span>
      ) : (
        <span title="録音した時刻が分からないので、先頭からの経過">{clockText(position)}</span>
      )}
    </div>
  );
}
