// The live decoded-information list of one direction, or of both; a click selects the record for the detail.

import { useCallback } from "react";
import type { DataRecord } from "../../lib/transport";
import { initiallyHiddenKinds } from "../../lib/view";
import { useApp } from "../../stores/appStore";
import { decodedKinds, decodedRow, recordAccess, type Direction } from "../../components/recordRows";
import { DirectionList } from "./DirectionList";

export function DecodedPanel({ dir }: { dir: Direction }) {
  const events = useApp((s) => s.events);
  const selected = useApp((s) => s.selectedEvent);
  const select = useApp((s) => s.select);
  const removeEvents = useApp((s) => s.removeEvents);
  const isSelected = useCallback((r: DataRecord) => r === selected, [selected]);
  return (
    <DirectionList<DataRecord>
      {...recordAccess}
      title="復号情報"
      dir={dir}
      all={events}
      row={decodedRow}
      kindList={decodedKinds(dir)}
      initialHidden={initiallyHiddenKinds}
      onSelect={select}
      isSelected={isSelected}
      onDelete={removeEvents}
    />
  );
}
