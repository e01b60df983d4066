// Puts the log panels of a new display setting where those of the old one stood.

import { familyOf, isLogPanel } from "./layouts";

export interface SwapOps {
  isOpen(id: string): boolean;
  // Adds a panel next to an open one; false when that failed.
  add(id: string, ref: string, where: "within" | "right" | "left"): boolean;
  open(id: string): void;
  close(id: string): void;
}

export function swapLogPanels(
  ops: SwapOps,
  oldPanels: readonly string[],
  newPanels: readonly string[],
  opts: { compact: boolean; tablet: boolean; afterRestore: boolean },
): void {
  const lastAdded: Record<string, string> = {};
  // After a restore a family the user closed stays closed.
  const openFamilies = new Set(oldPanels.filter((id) => ops.isOpen(id)).map(familyOf));
  for (const id of newPanels) {
    if (ops.isOpen(id)) continue;
    const family = familyOf(id)!;
    if (opts.afterRestore && !openFamilies.has(family)) continue;
    const prev = lastAdded[family];
    let placed = false;
    if (prev) placed = ops.add(id, prev, opts.compact || opts.tablet ? "within" : "right");
    if (!placed) {
      const same = [...oldPanels, ...newPanels].find((o) => o !== id && familyOf(o) === family && ops.isOpen(o));
      if (same) placed = ops.add(id, same, "within");
    }
    if (!placed) {
      const other = [...oldPanels, ...newPanels].find((o) => o !== id && isLogPanel(o) && ops.isOpen(o));
      if (other) placed = ops.add(id, other, opts.compact ? "within" : family === "frames" ? "left" : "right");
    }
    if (!placed) ops.open(id);
    lastAdded[family] = id;
  }
  for (const id of oldPanels) if (!newPanels.includes(id) && ops.isOpen(id)) ops.close(id);
}
