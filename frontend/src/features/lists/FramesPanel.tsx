// The live raw-frame list of one direction, or of both.

import type { FrameRecord } from "../../lib/transport";
import { frameKinds } from "../../lib/view";
import { useApp } from "../../stores/appStore";
import { frameAccess, frameRow, frameRowClass, type Direction } from "../../components/recordRows";
import { DirectionList } from "./DirectionList";

const frameList = {
  ...frameAccess,
  title: "生フレーム",
  row: (f: FrameRecord, _lines: 1 | 2, showDir: boolean, groupOf: (id: string) => string) => frameRow(f, showDir, groupOf),
  rowClass: frameRowClass,
  kindList: frameKinds,
};

export function FramesPanel({ dir }: { dir: Direction }) {
  const frames = useApp((s) => s.frames);
  const removeFrames = useApp((s) => s.removeFrames);
  return <DirectionList<FrameRecord> {...frameList} dir={dir} all={frames} onDelete={removeFrames} />;
}
