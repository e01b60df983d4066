// The call history's dock panel and the toolbar's voice tuning button; their code loads on first use.

import { lazy, Suspense } from "react";
import { registerPanel } from "../shell/registry";
import { toolbarSlots } from "../Toolbar";
import { TuningButton } from "../../features/calls/TuningButton";

const CallsPanel = lazy(() => import("../../features/calls/CallsPanel"));

registerPanel({
  id: "calls",
  title: "通話の履歴",
  component: () => (
    <Suspense fallback={null}>
      <CallsPanel />
    </Suspense>
  ),
});
toolbarSlots.tuning = TuningButton;
