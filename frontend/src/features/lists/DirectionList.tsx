// A live list of one direction, or of both: the rows of that direction, the channels' names, the arrow in the
// title and each row's direction shown only where both directions mix.

import { useCallback, useMemo, type ReactNode } from "react";
import { LogList, type LogListProps } from "../../components/LogList";
import { dirArrow, ofDirection, useChannelInfo, type Direction } from "../../components/recordRows";

type RowOf<T> = (row: T, lines: 1 | 2, showDir: boolean, groupOf: (id: string) => string) => ReactNode;

export type DirectionListProps<T extends { dir?: unknown }> = Omit<LogListProps<T>, "badge" | "rows" | "render" | "channels"> & {
  dir: Direction;
  all: T[];
  row: RowOf<T>;
};

export function DirectionList<T extends { dir?: unknown }>({ dir, all, row, ...list }: DirectionListProps<T>) {
  const rows = useMemo(() => ofDirection(all, dir), [all, dir]);
  const { options, groupOf } = useChannelInfo();
  const render = useCallback((r: T, lines: 1 | 2) => row(r, lines, dir === "both", groupOf), [row, dir, groupOf]);
  return (
    <LogList<T>
      {...list}
      badge={<span className="text-neutral-400">{dirArrow(dir)}</span>}
      rows={rows}
      render={render}
      channels={options}
    />
  );
}
