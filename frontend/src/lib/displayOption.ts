import type { AppConfig, DisplayConfig } from "./transport";

// A display option changed from the main window: shown at once, then saved; the caller reports a failed save.
export async function saveDisplayOption(
  config: AppConfig,
  change: Partial<DisplayConfig>,
  save: (config: AppConfig) => Promise<void>,
  set: (config: AppConfig) => void,
): Promise<void> {
  const next: AppConfig = { ...config, display: { ...config.display, ...change } };
  set(next);
  await save(next);
}
