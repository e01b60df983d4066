// Every train number heard this business day with its latest event; a click lists that train's events below.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { LogList, OVERSCAN, ROW_PX } from "../../components/LogList";
import { usePressedRow, type RowPress } from "../../components/pressedRow";
import type { DataRecord } from "../../lib/transport";
import { isTrainStale, trainKinds, trainsByRecency, useApp, type TrainEntry } from "../../stores/appStore";
import { decodedRow, DirBadge, recordAccess, timeOfDay, useChannelInfo } from "../../components/recordRows";

const num = (n: number) => n.toLocaleString("en-US");

export function filterTrains(list: TrainEntry[], filter: string): TrainEntry[] {
  const f = filter.trim().toUpperCase();
  return f === "" ? list : list.filter((e) => e.trainNo.toUpperCase().includes(f));
}

interface RowProps {
  e: TrainEntry;
  stale: boolean;
  chosen: boolean;
  stripe: boolean;
  top: number;
  press: RowPress;
}

function TrainRow({ e, stale, chosen, stripe, top, press }: RowProps) {
  const bg = chosen ? "bg-amber-900/50" : stripe ? "bg-white/[0.03]" : "";
  return (
    <div
      role="listitem"
      style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${top}px)` }}
      aria-selected={chosen}
      title={`${e.trainNo} の出来事を下に並べます`}
      {...press}
      className={`flex h-5 cursor-pointer items-center gap-2 px-2 whitespace-nowrap hover:bg-neutral-700/60 ${bg} ${stale ? "opacity-45" : ""}`}
    >
      <span className="font-mono tabular text-neutral-400">{timeOfDay(e.lastTs).slice(0, 8)}</span>
      <span className="flex w-[2.5rem] shrink-0 gap-1">
        {e.dirs.map((d) => (
          <DirBadge key={d} dir={d} />
        ))}
      </span>
      <span className="w-[4rem] shrink-0 truncate font-mono text-sky-300">{e.trainNo}</span>
      <span className="w-[7rem] shrink-0 truncate">{e.car ?? ""}</span>
      <span className="w-[5rem] shrink-0 truncate">{e.station ?? ""}</span>
      <span className="w-[6rem] shrink-0 truncate text-amber-300">{e.lastKind}</span>
      <span className="min-w-0 flex-1 truncate">{e.lastSummary}</span>
      <span className="w-[2.5rem] shrink-0 text-right font-mono tabular text-neutral-400">{num(e.count)}</span>
    </div>
  );
}

export default function TrainsPanel() {
  const trains = useApp((s) => s.trains);
  const clock = useApp((s) => s.readingClockMs);
  const selected = useApp((s) => s.selectedEvent);
  const select = useApp((s) => s.select);
  const [filter, setFilter] = useState("");
  const [chosen, setChosen] = useState<string | null>(null);
  // Deleting in the lower list only hides records here; the store and the train map stay as they are.
  const [hidden, setHidden] = useState<ReadonlySet<DataRecord>>(() => new Set());

  const list = useMemo(() => filterTrains(trainsByRecency(trains), filter), [trains, filter]);
  const entry = chosen === null ? undefined : trains.get(chosen);
  // A new business day empties the map: the chosen train's list closes.
  useEffect(() => {
    if (chosen !== null && !trains.has(chosen)) setChosen(null);
  }, [trains, chosen]);

  // The train pressed, even when the list moved under the pointer before the button came up.
  const press = usePressedRow<string>(setChosen);

  const scrollRef = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: list.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_PX,
    overscan: OVERSCAN,
    getItemKey: (i) => list[i].trainNo,
  });

  const { options, groupOf } = useChannelInfo();
  const events = useMemo(() => (entry ? entry.events.filter((r) => !hidden.has(r)) : []), [entry, hidden]);
  const render = useCallback((r: DataRecord, lines: 1 | 2) => decodedRow(r, lines, true, groupOf), [groupOf]);
  const isSelected = useCallback((r: DataRecord) => r === selected, [selected]);
  const hide = useCallback((rows: DataRecord[]) => setHidden((h) => new Set([...h, ...rows])), []);

  return (
    <div className="flex h-full min-h-0 flex-col">
      <section aria-label="列車" className={`flex min-h-0 flex-col ${entry ? "h-1/2" : "flex-1"}`}>
        <header className="flex items-center gap-2 border-b border-neutral-800 px-2 py-1">
          <h2 className="font-bold">列車</h2>
          <span className="flex-1" />
          <input
            type="search"
            aria-label="列車番号"
            placeholder="列車番号"
            title="列車番号にこの文字を含む列車だけを表示します"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            className="w-28 rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
          />
          <span className="font-mono tabular text-neutral-400">{num(list.length)} 列車</span>
        </header>
        <div ref={scrollRef} data-testid="trains-scroll" className="min-h-0 flex-1 overflow-auto" {...press.list}>
          <div role="list" aria-label="列車の一覧" style={{ height: virtual.getTotalSize(), position: "relative" }}>
            {virtual.getVirtualItems().map((v) => {
              const e = list[v.index];
              return (
                <TrainRow
                  key={v.key}
                  e={e}
                  stale={isTrainStale(e, clock)}
                  chosen={e.trainNo === chosen}
                  stripe={v.index % 2 === 1}
                  top={v.start}
                  press={press.row(e.trainNo)}
                />
              );
            })}
          </div>
        </div>
      </section>
      {entry && (
        <div className="min-h-0 flex-1 border-t border-neutral-800">
          <LogList<DataRecord>
            {...recordAccess}
            key="train-events"
            title={entry.trainNo}
            rows={events}
            render={render}
            channels={options}
            kindList={trainKinds}
            initialHidden={[]}
            onSelect={select}
            isSelected={isSelected}
            onDelete={hide}
          />
        </div>
      )}
    </div>
  );
}
