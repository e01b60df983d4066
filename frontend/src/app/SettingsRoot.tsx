import { lazy, Suspense, useEffect } from "react";
import { startAudioOutput } from "../lib/audio";
import { getTransport } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { useStoreSync } from "./storeSync";

const SettingsPage = lazy(() => import("../features/settings/SettingsPage"));

// The desktop's settings window: its configuration, presets and states arrive from the main window.
export function SettingsRoot() {
  useStoreSync("settings");
  useEffect(() => {
    void startAudioOutput("settings");
    getTransport()
      .listDevices()
      .then((d) => appStore.getState().setDevices(d))
      .catch((e) => console.error("デバイスの列挙に失敗", e));
  }, []);
  return (
    <Suspense fallback={null}>
      <SettingsPage />
    </Suspense>
  );
}
