// Building, restoring and saving the main screen's dock, and the changes the display settings make to it.

import type { AddPanelOptions, DockviewApi, IDockviewGroupPanel } from "dockview-react";
import { isCoarsePointer, isTextEntryFocused } from "../../lib/focus";
import type { DisplayConfig } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import {
  defaultPlacements,
  DETAIL_HEIGHT,
  forgetLayout,
  isLogPanel,
  loadLayout,
  logPanels,
  placementSizes,
  saveLayout,
  screenForm,
  sharesItsRow,
  squashedLayout,
  COLLAPSED_GROUP_SIZE,
  GROUP_MIN_SIZE,
  type Form,
  type SavedLayout,
} from "./layouts";
import { layoutStore } from "./layoutStore";
import { panelRow } from "./registry";
import { swapLogPanels } from "./swap";

export const COLLAPSED_HEIGHT = COLLAPSED_GROUP_SIZE;
export const EXPANDED_MIN_HEIGHT = GROUP_MIN_SIZE;
export const EXPANDED_DEFAULT_HEIGHT = 200;
export const CONFIG_WAIT_MS = 2000;
export const HEIGHT_WAIT_FRAMES = 30;
export const FORM_SETTLE_MS = 200;
export const RESTORE_FAILED = "保存した欄の配置を読めませんでした。初期の配置にします";
export const LAYOUT_MEASURE = "orvek-layout";
export const CONFIG_MARK = "orvek-config-arrived";

type Display = Pick<DisplayConfig, "frame_columns" | "show_frames">;

const displayOf = (): Display => {
  const d = appStore.getState().config.display;
  return { frame_columns: d.frame_columns, show_frames: d.show_frames };
};

// The form is only told on touch screens; elsewhere the window's width alone decides.
export const currentForm = (): Form | null => (isCoarsePointer() ? screenForm(window.innerWidth, window.innerHeight) : null);

// Heights of collapsed groups, to give back on expanding; forgotten when the screen changes shape.
const rememberedHeights = new Map<string, number>();
// The display setting the dock's log panels stand for now.
let builtWith: Display | null = null;

function addPanel(api: DockviewApi, id: string, options: Partial<AddPanelOptions>): boolean {
  const row = panelRow(id);
  if (!row) return false;
  try {
    api.addPanel({ id, component: id, title: row.title, ...options } as AddPanelOptions);
    return true;
  } catch {
    return false;
  }
}

export function openPanel(id: string, activate = true): void {
  const api = layoutStore.getState().api;
  if (!api || !panelRow(id)) return;
  const open = api.getPanel(id);
  if (open) {
    if (activate) {
      open.api.setActive();
      revealTab(id);
    }
    return;
  }
  const inactive = !activate;
  if (id === "detail") {
    addPanel(api, id, { position: { direction: "below" }, inactive, ...(api.height > 0 ? { initialHeight: DETAIL_HEIGHT } : {}) });
    return;
  }
  const groups = api.groups;
  const target = groups.find((g) => g.panels.some((p) => isLogPanel(p.id))) ?? groups[groups.length - 1];
  if (target) addPanel(api, id, { position: { referenceGroup: target, direction: "within" }, inactive });
  else addPanel(api, id, { inactive });
  if (activate) revealTab(id);
}

// Scrolls a panel's tab wholly into its strip. The docking layer scrolls a tab it activates into view at once,
// but a new tab at the end of a full strip is only measured once the strip has laid out again (with its marker
// of hidden tabs, which narrows it): the tab is then left half past the strip's end. So once that layout is
// done, in the next frame, the strip is scrolled by what still lies outside.
export function revealTab(id: string): void {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const tab = document.querySelector(`[data-tab-panel="${id}"]`)?.closest<HTMLElement>(".dv-tab");
      const strip = tab?.parentElement;
      if (!tab || !strip) return;
      const t = tab.getBoundingClientRect();
      const s = strip.getBoundingClientRect();
      const left = s.left + strip.clientLeft;
      const right = left + strip.clientWidth;
      if (t.left < left) strip.scrollLeft -= left - t.left;
      else if (t.right > right) strip.scrollLeft += Math.min(t.right - right, t.left - left);
    }),
  );
}

export function buildDefault(api: DockviewApi, form: Form | null, width: number, radios: number, display: Display): void {
  api.clear();
  const placements = defaultPlacements(form, width, radios, display);
  const sizes = placementSizes(placements, api.height, width, radios);
  placements.forEach((p, i) => {
    const opts: Partial<AddPanelOptions> = {};
    if (p.where !== "alone") {
      opts.position = p.ref ? { referencePanel: p.ref, direction: p.where } : { direction: p.where === "within" ? "within" : p.where };
    }
    // A further tab of a group leaves the group's first tab shown.
    if (p.where === "within") opts.inactive = true;
    if (sizes[i].height !== undefined) opts.initialHeight = sizes[i].height;
    if (sizes[i].width !== undefined) opts.initialWidth = sizes[i].width;
    addPanel(api, p.id, opts);
  });
  fitRowHeights(api, placements.flatMap((p, i) => (sizes[i].height !== undefined ? [[p.id, sizes[i].height!] as const] : [])));
  builtWith = display;
}

interface GridNode {
  type: "branch" | "leaf";
  data: GridNode[] | { views?: string[] };
  size?: number;
}

function panelsIn(node: GridNode): string[] {
  return Array.isArray(node.data) ? node.data.flatMap(panelsIn) : (node.data.views ?? []);
}

// The dock shares out its height by its own rule while groups are added, and a group inside a row cannot be
// given a height: the rows of the stacked layout get theirs in its serialised form.
function fitRowHeights(api: DockviewApi, wants: readonly (readonly [string, number])[]): void {
  if (wants.length === 0 || api.height <= 0) return;
  const json = api.toJSON();
  const grid = json.grid as unknown as { root: GridNode; orientation: string };
  if (grid.orientation !== "VERTICAL" || !Array.isArray(grid.root.data)) return;
  const rows = grid.root.data;
  let rest = api.height;
  const fixed = new Set<number>();
  for (const [id, height] of wants) {
    const i = rows.findIndex((r) => panelsIn(r).includes(id));
    if (i <= 0 || fixed.has(i)) continue;
    rows[i].size = height;
    fixed.add(i);
    rest -= height;
  }
  const free = rows.map((_, i) => i).filter((i) => !fixed.has(i));
  if (free.length === 0 || rest <= 0) return;
  const share = rest / free.reduce((n, i) => n + (rows[i].size ?? 1), 0);
  for (const i of free) rows[i].size = Math.round((rows[i].size ?? 1) * share);
  api.fromJSON(json);
}

function compactScreen(form: Form | null): boolean {
  return form === "phone" || form === "landscape" || (form === null && window.innerWidth < 640);
}

function swapTo(api: DockviewApi, oldPanels: string[], display: Display, afterRestore: boolean): void {
  const form = layoutStore.getState().form;
  swapLogPanels(
    {
      isOpen: (id) => !!api.getPanel(id),
      add: (id, ref, where) => !!api.getPanel(ref) && addPanel(api, id, { position: { referencePanel: ref, direction: where } }),
      open: (id) => openPanel(id),
      close: (id) => api.getPanel(id)?.api.close(),
    },
    oldPanels,
    logPanels(display),
    { compact: compactScreen(form), tablet: form === "tablet", afterRestore },
  );
  builtWith = display;
}

// ---- collapsing a group by its active tab ----
// Only a group whose height is its own folds: one beside others in a row stays as it is, and an active tab
// there changes nothing.

// A folded group keeps its tab bar whole, at the height the bar is drawn (taller on touch screens), so that its
// tabs can still be pressed.
function tabBarHeight(group: IDockviewGroupPanel): number {
  // The group's box: the docking layer's object has it, its typings do not name it.
  const box = (group as unknown as { element?: unknown }).element;
  const bar = box instanceof HTMLElement ? box.querySelector<HTMLElement>(".dv-tabs-and-actions-container") : null;
  const drawn = bar ? Math.ceil(bar.getBoundingClientRect().height) : 0;
  return drawn > 0 ? drawn : COLLAPSED_HEIGHT;
}

function collapseGroup(group: IDockviewGroupPanel): void {
  const folded = tabBarHeight(group);
  if (group.api.height > folded) rememberedHeights.set(group.id, group.api.height);
  group.api.setConstraints({ minimumHeight: folded, maximumHeight: folded });
  group.api.setSize({ height: folded });
}

function expandGroup(group: IDockviewGroupPanel): void {
  group.api.setConstraints({ minimumHeight: EXPANDED_MIN_HEIGHT, maximumHeight: Number.MAX_SAFE_INTEGER });
  const height = rememberedHeights.get(group.id) ?? EXPANDED_DEFAULT_HEIGHT;
  group.api.setSize({ height });
}

export function toggleCollapse(groupId: string): void {
  const api = layoutStore.getState().api;
  const group = api?.getGroup(groupId);
  if (!api || !group) return;
  const { collapsed, setCollapsed } = layoutStore.getState();
  if (collapsed.includes(groupId)) {
    expandGroup(group);
    setCollapsed(collapsed.filter((g) => g !== groupId));
  } else if (!sharesItsRow(api.toJSON() as unknown as SavedLayout["dock"], groupId)) {
    collapseGroup(group);
    setCollapsed([...collapsed, groupId]);
  }
}

// ---- building, restoring, saving ----

// The dock's layout as last saved, and whether a panel was opened or closed since while the dock was squeezed
// below its groups' minimum sizes: the dock then shares the height out anew from the squeezed sizes (every
// group at its minimum), and on growing back a row that was large comes back at the minimum and the last
// group takes the rest. The sizes of the saved layout are put back once the dock has room again.
let lastSaved: SavedLayout["dock"] | null = null;
let changedWhileSqueezed = false;

function saveNow(): void {
  const { api, form, collapsed } = layoutStore.getState();
  if (!api) return;
  const dock = api.toJSON() as unknown as SavedLayout["dock"];
  if (squashedLayout(dock, collapsed)) {
    changedWhileSqueezed = true;
    return;
  }
  lastSaved = dock;
  saveLayout(form, dock, collapsed);
}

interface SizedNode {
  type?: string;
  data?: SizedNode[] | { id?: string };
  size?: number;
}

// The current grid with the sizes of `from` where both have the same rows and groups; null when they differ.
function withSizesOf(now: SavedLayout["dock"], from: SavedLayout["dock"]): SavedLayout["dock"] | null {
  const copy = (a: SizedNode | undefined, b: SizedNode | undefined): boolean => {
    if (!a || !b || a.type !== b.type) return false;
    if (typeof b.size === "number") a.size = b.size;
    if (!Array.isArray(a.data) || !Array.isArray(b.data))
      return !Array.isArray(a.data) && !Array.isArray(b.data) && a.data?.id === (b.data as { id?: string } | undefined)?.id;
    const bs = b.data;
    return a.data.length === bs.length && a.data.every((child, i) => copy(child, bs[i]));
  };
  const out = structuredClone(now) as SavedLayout["dock"] & { grid: { root: SizedNode; width: number; height: number } };
  const src = from.grid as unknown as { root: SizedNode; width: number; height: number } | undefined;
  if (!src || !copy(out.grid.root, src.root)) return null;
  out.grid.width = src.width;
  out.grid.height = src.height;
  return out;
}

// The dock's box changed size: once it has room again after a change made while squeezed, the saved sizes
// come back.
export function dockResized(): void {
  const { api, collapsed } = layoutStore.getState();
  if (!api || !changedWhileSqueezed || !lastSaved) return;
  const now = api.toJSON() as unknown as SavedLayout["dock"];
  if (squashedLayout(now, collapsed)) return;
  changedWhileSqueezed = false;
  const repaired = withSizesOf(now, lastSaved);
  if (repaired) {
    api.fromJSON(repaired as unknown as Parameters<DockviewApi["fromJSON"]>[0]);
    for (const id of collapsed) {
      const g = api.getGroup(id);
      if (g) collapseGroup(g);
    }
  }
  saveNow();
}

export function restoreForForm(api: DockviewApi, form: Form | null): void {
  const { config } = appStore.getState();
  layoutStore.getState().setForm(form);
  const display = displayOf();
  const saved = loadLayout(form);
  let restored = false;
  if (saved) {
    try {
      api.fromJSON(saved.dock as unknown as Parameters<DockviewApi["fromJSON"]>[0]);
      restored = true;
    } catch (e) {
      console.error(RESTORE_FAILED, e);
    }
  }
  if (!restored) buildDefault(api, form, window.innerWidth, config.radios.length, display);
  else {
    const openLogs = api.panels.map((p) => p.id).filter(isLogPanel);
    swapTo(api, openLogs, display, true);
  }
  const keep = (saved && restored ? saved.collapsed : []).filter((id) => api.getGroup(id));
  for (const id of keep) collapseGroup(api.getGroup(id)!);
  layoutStore.getState().setCollapsed(keep);
  saveNow();
}

export function resetLayout(width: number, radios: number, display: Display): void {
  const { api, form, collapsed, setCollapsed } = layoutStore.getState();
  if (!api) return;
  forgetLayout(form);
  for (const id of collapsed) {
    const g = api.getGroup(id);
    if (g) expandGroup(g);
  }
  buildDefault(api, form, width, radios, display);
  setCollapsed([]);
  saveNow();
}

function waitForConfig(ms: number): Promise<void> {
  return new Promise((resolve) => {
    if (appStore.getState().config !== defaultConfig) return resolve();
    const timer = setTimeout(done, ms);
    const unsub = appStore.subscribe((s) => {
      if (s.config !== defaultConfig) done();
    });
    function done() {
      clearTimeout(timer);
      unsub();
      resolve();
    }
  });
}

function waitForHeight(api: DockviewApi, frames: number): Promise<void> {
  return new Promise((resolve) => {
    let n = 0;
    const step = () => {
      if (api.height > 0 || n++ >= frames) resolve();
      else requestAnimationFrame(step);
    };
    step();
  });
}

// Runs once the dock is ready; the returned function undoes every subscription.
export function startLayout(api: DockviewApi): () => void {
  let stopped = false;
  const undo: (() => void)[] = [];
  layoutStore.getState().setApi(api);
  void (async () => {
    await waitForConfig(CONFIG_WAIT_MS);
    if (appStore.getState().config !== defaultConfig) performance.mark(CONFIG_MARK);
    await waitForHeight(api, HEIGHT_WAIT_FRAMES);
    if (stopped) return;
    restoreForForm(api, currentForm());
    if (performance.getEntriesByName(CONFIG_MARK).length > 0) performance.measure(LAYOUT_MEASURE, CONFIG_MARK);
    const d = api.onDidLayoutChange(saveNow);
    undo.push(() => d.dispose());
    undo.push(layoutStore.subscribe((s, prev) => s.collapsed !== prev.collapsed && saveNow()));
    undo.push(
      appStore.subscribe((s, prev) => {
        const d = s.config.display;
        if (builtWith && (d.frame_columns !== builtWith.frame_columns || d.show_frames !== builtWith.show_frames)) {
          swapTo(api, logPanels(builtWith), { frame_columns: d.frame_columns, show_frames: d.show_frames }, false);
        }
        if (s.selectedEvent && s.selectedEvent !== prev.selectedEvent) openPanel("detail", false);
      }),
    );
    if (isCoarsePointer()) {
      let timer: ReturnType<typeof setTimeout> | null = null;
      const onResize = () => {
        if (timer !== null) clearTimeout(timer);
        timer = setTimeout(() => {
          timer = null;
          const form = currentForm();
          // An on-screen keyboard opening must not lay the screen out again.
          if (form === layoutStore.getState().form || isTextEntryFocused()) return;
          rememberedHeights.clear();
          restoreForForm(api, form);
        }, FORM_SETTLE_MS);
      };
      window.addEventListener("resize", onResize);
      undo.push(() => {
        window.removeEventListener("resize", onResize);
        if (timer !== null) clearTimeout(timer);
      });
    }
  })();
  return () => {
    stopped = true;
    undo.forEach((u) => u());
    layoutStore.getState().setApi(null);
  };
}
