// The live decoded-information list of one direction, or of both; a click selects the record for the detail.

import { useCallback, useMemo } from "react";
import { LogList } from "../../components/LogList";
import type { DataRecord } from "../../lib/transport";
import { downlinkKinds, initiallyHiddenKinds, recordSearchText, uplinkKinds } from "../../lib/view";
import { useApp } from "../../stores/appStore";
import { decodedRow, dirArrow, ofDirection, useChannelInfo, type Direction } from "../frames/rows";

const bothKinds = [...downlinkKinds, ...uplinkKinds.filter((k) => !(downlinkKinds as readonly string[]).includes(k))];

export function decodedKinds(dir: Direction): readonly string[] {
  return dir === "down" ? downlinkKinds : dir === "up" ? uplinkKinds : bothKinds;
}

const chOf = (r: DataRecord) => r.ch;
const kindOf = (r: DataRecord) => r.kind;

export function DecodedPanel({ dir }: { dir: Direction }) {
  const events = useApp((s) => s.events);
  const selected = useApp((s) => s.selectedEvent);
  const select = useApp((s) => s.select);
  const removeEvents = useApp((s) => s.removeEvents);
  const rows = useMemo(() => ofDirection(events, dir), [events, dir]);
  const { options, groupOf } = useChannelInfo();
  const render = useCallback((r: DataRecord, lines: 1 | 2) => decodedRow(r, lines, dir === "both", groupOf), [dir, groupOf]);
  const isSelected = useCallback((r: DataRecord) => r === selected, [selected]);
  return (
    <LogList<DataRecord>
      title="復号情報"
      badge={<span className="text-neutral-400">{dirArrow(dir)}</span>}
      rows={rows}
      render={render}
      channelOf={chOf}
      kindOf={kindOf}
      textOf={recordSearchText}
      channels={options}
      kindList={decodedKinds(dir)}
      initialHidden={initiallyHiddenKinds}
      onSelect={select}
      isSelected={isSelected}
      onDelete={removeEvents}
    />
  );
}
