// Checking for and installing updates: the steps around the reducer, through the transport and the shell.

import { errorText, getBridge, getTransport } from "../lib/transport";
import { appStore } from "./appStore";
import { isUpdateRunning, updateReducer, type UpdateAction, type UpdateState } from "./updateReducer";

export function currentUpdate(): UpdateState {
  return appStore.getState().update;
}

export function reduceUpdate(action: UpdateAction): UpdateState {
  const before = currentUpdate();
  const after = updateReducer(before, action);
  if (after !== before) appStore.getState().setUpdate(after);
  return after;
}

// The shell's process restart; the bridge offers it beside its commands.
function shellRestart(): Promise<unknown> {
  const restart = (getBridge() as { restart?: () => Promise<unknown> } | null)?.restart;
  if (!restart) return Promise.reject(new Error("アプリを再起動できません"));
  return restart();
}

let restartProgram: () => Promise<unknown> = shellRestart;

export function setRestartForTests(fn: (() => Promise<unknown>) | null): void {
  restartProgram = fn ?? shellRestart;
}

export function checkFailedText(e: unknown): string {
  return `更新の確認に失敗: ${errorText(e)}`;
}

export async function checkForUpdate(manual: boolean): Promise<void> {
  if (isUpdateRunning(currentUpdate())) return;
  const t = getTransport();
  let configured: boolean;
  try {
    configured = await t.updaterConfigured();
  } catch (e) {
    if (manual) appStore.getState().toast(checkFailedText(e));
    return;
  }
  if (!configured) return;
  // Another check may have begun while the question was out.
  if (isUpdateRunning(currentUpdate())) return;
  reduceUpdate({ type: "check" });
  try {
    const found = await t.updateCheck("normal");
    if (found) reduceUpdate({ type: "found", version: found.version, notes: found.notes ?? "", prerelease: !!found.prerelease });
    else reduceUpdate({ type: "none" });
  } catch (e) {
    reduceUpdate({ type: "check_failed" });
    if (manual) appStore.getState().toast(checkFailedText(e));
  }
}

// Stops every receiver, installs and restarts; a failure leaves the receivers stopped and shows in the banner.
export async function runUpdate(action: { type: "download" } | { type: "rollback"; version: string }): Promise<void> {
  const before = currentUpdate();
  const started = reduceUpdate(action);
  if (started === before || started.kind !== "stopping") return;
  const t = getTransport();
  try {
    await t.stopAll();
    reduceUpdate({ type: "stopped" });
    await t.updateInstall(started.mode, (m) => {
      if (m?.event === "started") reduceUpdate({ type: "started", total: m.total ?? null });
      else if (m?.event === "progress") reduceUpdate({ type: "progress", chunk: Number(m.chunk ?? 0) });
      else reduceUpdate({ type: "finished" });
    });
    reduceUpdate({ type: "finished" });
    await restartProgram();
  } catch (e) {
    reduceUpdate({ type: "failed", message: errorText(e) });
  }
}

// The main window's automatic check, a while after start so that it does not compete with the first loads.
export const AUTO_CHECK_DELAY_MS = 5000;

export interface Timers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export function scheduleAutoCheck(timers: Timers = realTimers): () => void {
  const id = timers.setTimeout(() => void checkForUpdate(false), AUTO_CHECK_DELAY_MS);
  return () => timers.clearTimeout(id);
}
