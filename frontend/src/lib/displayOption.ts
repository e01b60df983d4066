import type { AppConfig, DisplayConfig } from "./transport";

// A display option changed from the main window: shown at once, then saved; the caller reports a failed save.
// A failed save puts back the saved value of each option it changed, unless a later change has already
// replaced it, so no switch shows a state that is not on disk.
export async function saveDisplayOption(
  config: AppConfig,
  change: Partial<DisplayConfig>,
  save: (config: AppConfig) => Promise<void>,
  set: (config: AppConfig) => void,
  get: () => AppConfig,
): Promise<void> {
  const next: AppConfig = { ...config, display: { ...config.display, ...change } };
  set(next);
  try {
    await save(next);
  } catch (e) {
    const now = get();
    const restored: Record<string, unknown> = { ...now.display };
    let back = false;
    for (const key of Object.keys(change) as (keyof DisplayConfig)[]) {
      if (now.display[key] !== next.display[key]) continue;
      restored[key] = config.display[key];
      back = true;
    }
    if (back) set({ ...now, display: restored as unknown as DisplayConfig });
    throw e;
  }
}
