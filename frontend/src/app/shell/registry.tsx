// The panels the main screen can show. A later panel adds its row with registerPanel (before the page first
// renders, e.g. from its own module imported by this one); a panel that no default layout opens should come
// in with React's lazy() so that it stays out of the start-up bundle.

import { lazy, Suspense, useEffect, useState, type ComponentType, type FunctionComponent } from "react";
import type { IDockviewPanelProps } from "dockview-react";
import { ChannelTablePanel } from "../../features/channels/ChannelTable";
import { ConstellationPanel } from "../../features/constellation/ConstellationPanel";
import { DecodedPanel } from "../../features/lists/DecodedPanel";
import { DetailPanel } from "../../features/lists/DetailPanel";
import { FramesPanel } from "../../features/lists/FramesPanel";
import { ReceptionPanel } from "../../features/reception/ReceptionPanel";

export interface PanelProps {
  visible: boolean;
}

export interface PanelRow {
  id: string;
  title: string;
  component: ComponentType<PanelProps>;
}

// Where the rows stand in the "欄 ▾" menu; rows registered under other ids follow these.
export const menuOrder = [
  "radios",
  "channels",
  "constellation",
  "frames-down",
  "frames-up",
  "events-down",
  "events-up",
  "frames",
  "events",
  "detail",
  "trains",
  "notices",
  "history",
  "stats",
  "calls",
] as const;

const TrainsPanel = lazy(() => import("../../features/trains/TrainsPanel"));
const NoticesPanel = lazy(() => import("../../features/notices/NoticesPanel"));
const later = (C: ComponentType) =>
  function Later() {
    return (
      <Suspense fallback={null}>
        <C />
      </Suspense>
    );
  };

const scroll = (C: ComponentType) =>
  function Scrolled() {
    return (
      <div className="h-full overflow-auto p-2">
        <C />
      </div>
    );
  };

export const panelRegistry: PanelRow[] = [
  {
    id: "radios",
    title: "受信",
    // A size container: its waterfalls fit their images to the panel's height.
    component: () => (
      <div className="h-full overflow-auto p-2 [container-type:size]">
        <ReceptionPanel />
      </div>
    ),
  },
  { id: "channels", title: "チャンネル一覧", component: scroll(() => <ChannelTablePanel />) },
  { id: "constellation", title: "コンスタレーション", component: ({ visible }) => <ConstellationPanel visible={visible} /> },
  { id: "frames-down", title: "生フレーム（下り）", component: () => <FramesPanel dir="down" /> },
  { id: "frames-up", title: "生フレーム（上り）", component: () => <FramesPanel dir="up" /> },
  { id: "events-down", title: "復号情報（下り）", component: () => <DecodedPanel dir="down" /> },
  { id: "events-up", title: "復号情報（上り）", component: () => <DecodedPanel dir="up" /> },
  { id: "frames", title: "生フレーム", component: () => <FramesPanel dir="both" /> },
  { id: "events", title: "復号情報", component: () => <DecodedPanel dir="both" /> },
  { id: "detail", title: "detail", component: () => <DetailPanel /> },
  { id: "trains", title: "列車", component: later(TrainsPanel) },
  { id: "notices", title: "通告", component: later(NoticesPanel) },
];

export function registerPanel(row: PanelRow): void {
  const at = panelRegistry.findIndex((r) => r.id === row.id);
  if (at >= 0) panelRegistry[at] = row;
  else panelRegistry.push(row);
  dockComponents = null;
}

export const panelRow = (id: string) => panelRegistry.find((r) => r.id === id);

export function menuRows(): PanelRow[] {
  const rank = (id: string) => {
    const i = (menuOrder as readonly string[]).indexOf(id);
    return i < 0 ? menuOrder.length : i;
  };
  return [...panelRegistry].sort((a, b) => rank(a.id) - rank(b.id));
}

// Whether the dock shows the panel now (its tab active and its group not hidden).
function usePanelVisible(api: IDockviewPanelProps["api"]): boolean {
  const [visible, setVisible] = useState(api.isVisible);
  useEffect(() => {
    setVisible(api.isVisible);
    const d = api.onDidVisibilityChange((e) => setVisible(e.isVisible));
    return () => d.dispose();
  }, [api]);
  return visible;
}

let dockComponents: Record<string, FunctionComponent<IDockviewPanelProps>> | null = null;

// The dock's component table: one entry per registered panel, keyed by its id.
export function dockPanelComponents(): Record<string, FunctionComponent<IDockviewPanelProps>> {
  if (dockComponents) return dockComponents;
  const out: Record<string, FunctionComponent<IDockviewPanelProps>> = {};
  for (const row of panelRegistry) {
    const C = row.component;
    out[row.id] = function DockPanel({ api }: IDockviewPanelProps) {
      const visible = usePanelVisible(api);
      return (
        // The dock gives each panel its size: contained, a change inside one panel lays out and paints no other.
        <div className="h-full min-h-0 overflow-hidden" style={{ contain: "strict" }} data-panel={row.id}>
          <C visible={visible} />
        </div>
      );
    };
  }
  dockComponents = out;
  return out;
}
