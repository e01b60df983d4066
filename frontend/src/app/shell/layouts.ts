// Which panels the main screen opens first and where, chosen by the screen's shape, and the saved copy of the
// user's own arrangement per shape.

import type { DisplayConfig } from "../../lib/transport";

export type Form = "landscape" | "phone" | "tablet" | "wide";
export type Where = "alone" | "within" | "right" | "left" | "below";

export interface Placement {
  id: string;
  where: Where;
  // Relative to this panel; none with "below" means below the whole layout.
  ref?: string;
  widthShare?: number;
}

export const DETAIL_HEIGHT = 220;
export const LANDSCAPE_DETAIL_SHARE = 0.4;

export function screenForm(width: number, height: number): Form {
  if (height < 500 && width > height) return "landscape";
  if (width < 640) return "phone";
  if (width < 1100) return "tablet";
  return "wide";
}

type Display = Pick<DisplayConfig, "frame_columns" | "show_frames">;

export function logFamilies(display: Display): { frames: string[]; events: string[] } {
  const split = display.frame_columns === "split";
  return {
    frames: display.show_frames ? (split ? ["frames-down", "frames-up"] : ["frames"]) : [],
    events: split ? ["events-down", "events-up"] : ["events"],
  };
}

export function logPanels(display: Display): string[] {
  const f = logFamilies(display);
  return [...f.frames, ...f.events];
}

export const familyOf = (id: string): "frames" | "events" | null =>
  id.startsWith("frames") ? "frames" : id.startsWith("events") ? "events" : null;

export const isLogPanel = (id: string) => familyOf(id) !== null;

export function defaultPlacements(form: Form | null, width: number, radios: number, display: Display): Placement[] {
  const out: Placement[] = [];
  const put = (p: Placement) => {
    out.push(p);
    // The constellation always shares the channel table's group.
    if (p.id === "channels") out.push({ id: "constellation", where: "within", ref: "channels" });
  };
  const fam = logFamilies(display);
  if (form === "landscape") {
    const [first, ...rest] = [...fam.events, ...fam.frames, "channels"];
    put({ id: first, where: "alone" });
    for (const id of rest) put({ id, where: "within", ref: first });
    out.push({ id: "detail", where: "right", ref: first, widthShare: LANDSCAPE_DETAIL_SHARE });
    out.push({ id: "radios", where: "within", ref: "detail" });
    return out;
  }
  put({ id: "radios", where: "alone" });
  if (form === "tablet") {
    put({ id: "channels", where: "within", ref: "radios" });
    let prev: string | null = null;
    for (const family of [fam.frames, fam.events]) {
      if (family.length === 0) continue;
      const [head, ...rest] = family;
      put(prev ? { id: head, where: "right", ref: prev } : { id: head, where: "below" });
      for (const id of rest) put({ id, where: "within", ref: head });
      prev = head;
    }
  } else {
    const phoneLike = form === "phone" || (form === null && width < 640);
    const stacked = phoneLike || (width < 1100 && !(radios >= 2 && display.frame_columns === "split"));
    const logs = logPanels(display);
    let row: string[];
    if (phoneLike) row = [...logs, "channels"];
    else if (stacked) row = ["channels", ...logs];
    else {
      put({ id: "channels", where: "right", ref: "radios" });
      row = logs;
    }
    row.forEach((id, i) =>
      put(i === 0 ? { id, where: "below" } : phoneLike ? { id, where: "within", ref: row[0] } : { id, where: "right", ref: row[i - 1] }),
    );
  }
  out.push({ id: "detail", where: "below" });
  return out;
}

// The share of the dock's height left for the top row grows with the receivers shown there.
export function topShare(radios: number): number {
  return Math.min(0.6, 0.42 + 0.09 * Math.max(0, radios - 1));
}

// Pixel sizes of the placements: the first row below the top gets what the top row and the detail leave.
export function placementSizes(placements: readonly Placement[], dockHeight: number, width: number, radios: number) {
  let belowSeen = false;
  return placements.map((p) => {
    const size: { height?: number; width?: number } = {};
    if (p.where === "below" && !p.ref && dockHeight > 0) {
      size.height = belowSeen ? DETAIL_HEIGHT : Math.max(DETAIL_HEIGHT, Math.round(dockHeight * (1 - topShare(radios))) - DETAIL_HEIGHT);
      belowSeen = true;
    }
    if (p.widthShare !== undefined) size.width = Math.round(width * p.widthShare);
    return size;
  });
}

// ---- the saved copy ----

export const LAYOUT_KEY = "orvek.layout";
export const OLD_LAYOUT_KEY = "orvek.layout.v1";

export interface SavedLayout {
  v: 1;
  dock: { panels: Record<string, unknown>; grid?: { width?: number; height?: number }; [k: string]: unknown };
  collapsed: string[];
}

// The dock's own smallest group (its default constraints) and the least height of a collapsed group: its tab
// bar as drawn for a mouse (on touch screens the bar, and so the folded group, is taller).
export const GROUP_MIN_SIZE = 100;
export const COLLAPSED_GROUP_SIZE = 35;
// Rounding of the dock's own share-out.
const SIZE_SLACK = 2;

interface SavedNode {
  type?: unknown;
  data?: unknown;
  size?: unknown;
}

// Whether the group stands beside other groups in one row, so that its height is the row's: collapsing it to its
// tab bar would fold every group of that row with it.
export function sharesItsRow(dock: SavedLayout["dock"], groupId: string): boolean {
  const grid = dock.grid as { root?: SavedNode; orientation?: unknown } | undefined;
  if (!grid || !grid.root) return false;
  // `vertical`: the branch's children are stacked.
  const find = (node: SavedNode, vertical: boolean): boolean | null => {
    if (!Array.isArray(node.data)) return null;
    const children = node.data as SavedNode[];
    for (const c of children) {
      if (!Array.isArray(c.data)) {
        if ((c.data as { id?: unknown } | undefined)?.id === groupId) return !vertical && children.length > 1;
        continue;
      }
      const found = find(c, !vertical);
      if (found !== null) return found;
    }
    return null;
  };
  return find(grid.root, grid.orientation === "VERTICAL") ?? false;
}

// Whether a saved grid has a group drawn smaller than it may be: a node below its minimum, or a row whose
// parts add up to more than the row (the dock then clips groups that sit at their minimum). Such a layout
// comes from a dock squeezed below its minimum at the moment of saving and must never be kept.
export function squashedLayout(dock: SavedLayout["dock"], collapsed: readonly string[]): boolean {
  const grid = dock.grid as { root?: SavedNode; orientation?: unknown; width?: unknown; height?: unknown } | undefined;
  if (!grid || !grid.root || typeof grid.width !== "number" || typeof grid.height !== "number") return false;
  const folded = new Set(collapsed);
  // The node's smallest size along the axis "h" (height) or "w" (width); `vertical` is the node's own
  // orientation (its children stacked) when it is a branch.
  const least = (node: SavedNode, vertical: boolean, axis: "h" | "w"): number => {
    if (!Array.isArray(node.data)) {
      const id = (node.data as { id?: unknown } | undefined)?.id;
      return axis === "h" && typeof id === "string" && folded.has(id) ? COLLAPSED_GROUP_SIZE : GROUP_MIN_SIZE;
    }
    const parts = (node.data as SavedNode[]).map((c) => least(c, !vertical, axis));
    const along = vertical === (axis === "h");
    return along ? parts.reduce((a, b) => a + b, 0) : Math.max(0, ...parts);
  };
  // `extent` is the node's size along its children's axis, `across` its size the other way.
  const fits = (node: SavedNode, vertical: boolean, extent: number, across: number): boolean => {
    if (!Array.isArray(node.data)) return true;
    const children = node.data as SavedNode[];
    const axis = vertical ? "h" : "w";
    let sum = 0;
    for (const c of children) {
      const size = typeof c.size === "number" ? c.size : 0;
      if (size + SIZE_SLACK < least(c, !vertical, axis)) return false;
      sum += size;
    }
    if (sum > extent + SIZE_SLACK * children.length) return false;
    return children.every((c) => fits(c, !vertical, across, typeof c.size === "number" ? c.size : 0));
  };
  const vertical = grid.orientation === "VERTICAL";
  return !fits(grid.root, vertical, vertical ? grid.height : grid.width, vertical ? grid.width : grid.height);
}

export const layoutKey = (form: Form | null) => (form ? `${LAYOUT_KEY}.${form}` : LAYOUT_KEY);

function parse(text: string | null): SavedLayout | null {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== "object") return null;
    const o = v as Record<string, unknown>;
    if (o.v !== 1) return null;
    const dock = o.dock as SavedLayout["dock"] | null;
    if (!dock || typeof dock !== "object" || !dock.panels || typeof dock.panels !== "object") return null;
    if (Object.keys(dock.panels).length === 0) return null;
    const collapsed = Array.isArray(o.collapsed) ? o.collapsed.filter((x): x is string => typeof x === "string") : [];
    if (squashedLayout(dock, collapsed)) return null;
    return { v: 1, dock, collapsed };
  } catch {
    return null;
  }
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function loadLayout(form: Form | null): SavedLayout | null {
  const s = storage();
  if (!s) return null;
  try {
    s.removeItem(OLD_LAYOUT_KEY);
    const key = layoutKey(form);
    const own = s.getItem(key);
    if (own !== null || !form) return parse(own);
    // A layout saved before the shapes were told apart goes to the shape it was made for.
    const shared = parse(s.getItem(LAYOUT_KEY));
    const grid = shared?.dock.grid;
    if (!shared || typeof grid?.width !== "number" || typeof grid?.height !== "number") return null;
    if (screenForm(grid.width, grid.height) !== form) return null;
    s.setItem(key, JSON.stringify(shared));
    s.removeItem(LAYOUT_KEY);
    return shared;
  } catch {
    return null;
  }
}

// A squashed layout is not saved: the copy saved before it stays.
export function saveLayout(form: Form | null, dock: unknown, collapsed: readonly string[]): void {
  if (dock && typeof dock === "object" && squashedLayout(dock as SavedLayout["dock"], collapsed)) return;
  try {
    storage()?.setItem(layoutKey(form), JSON.stringify({ v: 1, dock, collapsed }));
  } catch {
    // A full or refused storage only loses the arrangement for the next start.
  }
}

export function forgetLayout(form: Form | null): void {
  try {
    storage()?.removeItem(layoutKey(form));
  } catch {
    // nothing saved then
  }
}
