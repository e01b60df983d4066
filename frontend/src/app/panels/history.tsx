// The past-log and statistics panels join the dock's registry; neither is in a default layout, so both load lazily.

import { lazy, Suspense } from "react";
import { registerPanel } from "../shell/registry";

const HistoryPanel = lazy(() => import("../../features/history/HistoryPanel").then((m) => ({ default: m.HistoryPanel })));
const StatsPanel = lazy(() => import("../../features/stats/StatsPanel").then((m) => ({ default: m.StatsPanel })));

registerPanel({
  id: "history",
  title: "過去ログ",
  component: () => (
    <Suspense fallback={null}>
      <HistoryPanel />
    </Suspense>
  ),
});

registerPanel({
  id: "stats",
  title: "統計",
  component: () => (
    <Suspense fallback={null}>
      <StatsPanel />
    </Suspense>
  ),
});
