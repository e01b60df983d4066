import { lazy, Suspense, useEffect } from "react";
import { installAudioToolbar } from "./audioToolbar";
import { MainScreen } from "./MainScreen";
import "./panels/calls";
import { useApp } from "../stores/appStore";
import "./panels/history";
import { ConnectionBanner } from "./ConnectionBanner";
import { startMainRoot } from "./startup";
import { useStoreSync } from "./storeSync";

const SettingsPage = lazy(() => import("../features/settings/SettingsPage"));

installAudioToolbar();

export function MainRoot() {
  useStoreSync("main");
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
