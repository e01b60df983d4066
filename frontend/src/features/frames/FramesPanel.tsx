// The live raw-frame list of one direction, or of both.

import { useCallback, useMemo } from "react";
import { LogList } from "../../components/LogList";
import type { FrameRecord } from "../../lib/transport";
import { frameFilterKind, frameKinds } from "../../lib/view";
import { useApp } from "../../stores/appStore";
import { dirArrow, frameRow, frameRowClass, ofDirection, useChannelInfo, type Direction } from "./rows";

const chOf = (f: FrameRecord) => f.ch;
const textOf = (f: FrameRecord) => String(f.payload_hex ?? "");

export function FramesPanel({ dir }: { dir: Direction }) {
  const frames = useApp((s) => s.frames);
  const removeFrames = useApp((s) => s.removeFrames);
  const rows = useMemo(() => ofDirection(frames, dir), [frames, dir]);
  const { options, groupOf } = useChannelInfo();
  const render = useCallback((f: FrameRecord) => frameRow(f, dir === "both", groupOf), [dir, groupOf]);
  return (
    <LogList<FrameRecord>
      title="生フレーム"
      badge={<span className="text-neutral-400">{dirArrow(dir)}</span>}
      rows={rows}
      render={render}
      rowClass={frameRowClass}
      channelOf={chOf}
      kindOf={frameFilterKind}
      textOf={textOf}
      channels={options}
      kindList={frameKinds}
      onDelete={removeFrames}
    />
  );
}
