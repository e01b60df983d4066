// Keeping the receivers' preset references and monitored lists in line with a changed preset list.

import type { AppConfig, Preset } from "../lib/transport";

export interface Renames {
  preset: string;
  ids: Record<string, string>;
}

export function detachPreset(config: AppConfig, presetId: string): AppConfig {
  if (!config.radios.some((r) => r.preset === presetId)) return config;
  return {
    ...config,
    radios: config.radios.map((r) => (r.preset === presetId ? { ...r, preset: null, monitored: [] } : r)),
  };
}

export function applyRenames(config: AppConfig, renames?: Renames | null): AppConfig {
  if (!renames) return config;
  let changed = false;
  const radios = config.radios.map((r) => {
    if (r.preset !== renames.preset || !r.monitored.some((id) => id in renames.ids)) return r;
    changed = true;
    return { ...r, monitored: r.monitored.map((id) => renames.ids[id] ?? id) };
  });
  return changed ? { ...config, radios } : config;
}

export function pruneMonitored(config: AppConfig, presets: readonly Preset[]): AppConfig {
  let changed = false;
  const radios = config.radios.map((r) => {
    const p = presets.find((x) => x.id === r.preset);
    if (!p) return r;
    const ids = new Set(p.channels.map((c) => c.id));
    const kept = r.monitored.filter((id) => ids.has(id));
    if (kept.length === r.monitored.length) return r;
    changed = true;
    return { ...r, monitored: kept };
  });
  return changed ? { ...config, radios } : config;
}

export function presetsLosingChannels(config: AppConfig, presets: readonly Preset[]): string[] {
  const out: string[] = [];
  for (const r of config.radios) {
    const p = presets.find((x) => x.id === r.preset);
    if (!p || out.includes(p.id)) continue;
    const ids = new Set(p.channels.map((c) => c.id));
    if (r.monitored.some((id) => !ids.has(id))) out.push(p.id);
  }
  return out;
}
