// The call history: a business day's recorded calls, each played through the page's one call player.

import { useEffect, useRef, useState } from "react";
import { callPlayer, useCallPlayerState } from "../../lib/callPlayer";
import { appStore } from "../../stores/appStore";
import { clockTime, minutesSeconds, trainNosText, useCallList } from "./callList";
import { DaySelect } from "./DaySelect";
import { MuteBanner } from "../../components/MuteBanner";

const button = "rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800";

export function progressPercent(position: number, duration: number): number {
  return duration > 0 ? Math.round((position / duration) * 100) : 0;
}

export function CallsPanel() {
  const list = useCallList();
  const player = useCallPlayerState();
  const [started, setStarted] = useState<string | null>(null);
  const holds = started !== null && player.name === started;
  const holdsRef = useRef(holds);
  holdsRef.current = holds;

  useEffect(() => {
    if (holds && player.error !== null) appStore.getState().toast(`通話を再生できませんでした: ${player.error}`);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- each new error of this panel's call shows once
  }, [player.error]);

  useEffect(
    () => () => {
      if (holdsRef.current) callPlayer.stop();
    },
    [],
  );

  const stopOurs = () => {
    if (holdsRef.current) callPlayer.stop();
  };

  return (
    <div className="flex h-full flex-col text-sm">
      <div className="flex flex-wrap items-center gap-2 border-b border-neutral-800 p-2">
        <span className="font-bold">通話の履歴</span>
        <DaySelect
          list={list}
          onDay={(dayId) => {
            stopOurs();
            list.setDay(dayId);
          }}
        />
        <button type="button" className={button} onClick={list.reload}>
          更新
        </button>
        {player.playing && (
          <button type="button" className={button} onClick={() => callPlayer.stop()}>
            停止
          </button>
        )}
        {list.error !== null && list.days.length > 0 && <span className="text-red-400">読めませんでした: {list.error}</span>}
      </div>
      {player.playing && <MuteBanner />}
      <div className="min-h-0 flex-1 overflow-auto p-1">
        {list.days.length > 0 && list.calls.length === 0 && <div className="p-2 text-neutral-400">この日の通話はありません</div>}
        <ul className="flex flex-col gap-1">
          {list.calls.map((c) => {
            const mine = holds && player.name === c.name;
            const pct = mine ? progressPercent(player.position, player.duration) : 0;
            const width = mine && player.duration > 0 ? Math.min(player.position / player.duration, 1) : 0;
            return (
              <li key={c.name}>
                <button
                  type="button"
                  aria-pressed={mine}
                  className={`flex w-full flex-col gap-1 rounded border px-2 py-1 text-left ${mine ? "border-amber-500 bg-amber-900/30" : "border-neutral-700 hover:bg-neutral-800"}`}
                  onClick={() => {
                    setStarted(c.name);
                    callPlayer.setLoop(false);
                    callPlayer.load(c.name, c.channel);
                    callPlayer.play();
                  }}
                >
                  <span className="flex w-full items-center gap-3">
                    <span className="tabular-nums">{clockTime(c.started_at)}</span>
                    <span>{c.channel}</span>
                    <span className="tabular-nums">{minutesSeconds(c.duration_sec)}</span>
                    <span className="min-w-0 flex-1 truncate text-neutral-300">{trainNosText(c.train_nos)}</span>
                  </span>
                  {mine && (
                    <span
                      role="progressbar"
                      aria-label="再生の進み"
                      aria-valuemin={0}
                      aria-valuemax={100}
                      aria-valuenow={pct}
                      className="block h-1 w-full rounded bg-neutral-700"
                    >
                      <span className="block h-full rounded bg-amber-500" style={{ width: `${width * 100}%` }} />
                    </span>
                  )}
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}

export default CallsPanel;
