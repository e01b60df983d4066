import { lazy, Suspense, useEffect } from "react";
import { MainScreen } from "../features/main/MainScreen";
import { useApp } from "../stores/appStore";
import "../features/history/register";
import { ConnectionBanner } from "./ConnectionBanner";
import { startMainRoot } from "./startup";

const SettingsPage = lazy(() => import("../features/settings/SettingsPage"));

export function MainRoot() {
  useEffect(() => startMainRoot(), []);
  const screen = useApp((s) => s.screen);
  return (
    <div className="flex h-full flex-col">
      <ConnectionBanner />
      <div className="min-h-0 flex-1">
        {screen === "settings" ? (
          <Suspense fallback={null}>
            <SettingsPage />
          </Suspense>
        ) : (
          <MainScreen />
        )}
      </div>
    </div>
  );
}
