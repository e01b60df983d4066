// The user's configuration and presets as the page holds them, the devices found, and the settings page's
// edits in progress.

import type { AppConfig, DeviceList, Preset, PresetList } from "../../lib/transport";
import type { SetApp } from "../appStore";
import { defaultConfig } from "../defaultConfig";
import { applyRenames, detachPreset, pruneMonitored, type Renames } from "../presetMaintenance";
import { withToasts } from "./toasts";

export interface ConfigState {
  config: AppConfig;
  presets: Preset[];
  settingsDirty: boolean;
  externalConfig: AppConfig | null;
  devices: DeviceList;

  setConfig(config: AppConfig): void;
  setPresets(presets: Preset[]): void;
  presetsChanged(list: PresetList, removedId?: string | null, renames?: Renames | null): void;
  setDevices(devices: DeviceList): void;
  setSettingsDirty(dirty: boolean): void;
  setExternalConfig(config: AppConfig | null): void;
}

export function skippedText(file: string, reason: string): string {
  return `自分用のプリセット ${file} を読めませんでした: ${reason}`;
}

// A configuration read from an older or hand-edited file may lack the output section.
export function boundaryHourOf(config: AppConfig): number {
  const h = config.output?.day_boundary_hour;
  return typeof h === "number" ? h : 3;
}

export const configData = () => ({
  config: defaultConfig,
  presets: [] as Preset[],
  settingsDirty: false,
  externalConfig: null,
  devices: { devices: [], errors: [] } as DeviceList,
});

export const configActions = (set: SetApp) => ({
  setConfig: (config: AppConfig) => set({ config }),
  setPresets: (presets: Preset[]) => set({ presets }),
  presetsChanged: ({ presets, skipped }: PresetList, removedId?: string | null, renames?: Renames | null) =>
    set((s) => ({
      presets,
      config: pruneMonitored(applyRenames(removedId ? detachPreset(s.config, removedId) : s.config, renames), presets),
      toasts: withToasts(
        s.toasts,
        skipped.map((k) => skippedText(k.file, k.reason)),
      ),
    })),
  setDevices: (devices: DeviceList) => set({ devices }),
  setSettingsDirty: (settingsDirty: boolean) => set({ settingsDirty }),
  setExternalConfig: (externalConfig: AppConfig | null) => set({ externalConfig }),
});
