// The self-updater's state machine. The state lives in the app store and changes only through this reducer.

export type UpdateMode = "normal" | "stable";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string; notes: string; prerelease: boolean; dismissed: boolean }
  | { kind: "none" }
  | { kind: "stopping"; version: string; mode: UpdateMode }
  | { kind: "downloading"; version: string; received: number; total: number | null; mode: UpdateMode }
  | { kind: "installing"; version: string; mode: UpdateMode }
  | { kind: "error"; message: string; version?: string; mode?: UpdateMode };

export type UpdateAction =
  | { type: "check" }
  | { type: "found"; version: string; notes: string; prerelease: boolean }
  | { type: "none" }
  | { type: "check_failed" }
  | { type: "dismiss" }
  | { type: "download" }
  | { type: "rollback"; version: string }
  | { type: "stopped" }
  | { type: "started"; total?: number | null }
  | { type: "progress"; chunk: number }
  | { type: "finished" }
  | { type: "failed"; message: string };

const busyKinds = new Set(["stopping", "downloading", "installing"]);

export function isUpdateBusy(s: { kind: string }): boolean {
  return busyKinds.has(s.kind);
}

// Busy or checking: no new check, download or rollback may start.
export function isUpdateRunning(s: { kind: string }): boolean {
  return s.kind === "checking" || isUpdateBusy(s);
}

export function updateReducer(s: UpdateState, a: UpdateAction): UpdateState {
  switch (a.type) {
    case "check":
      return isUpdateRunning(s) ? s : { kind: "checking" };
    case "found":
      return s.kind === "checking"
        ? { kind: "available", version: a.version, notes: a.notes, prerelease: a.prerelease, dismissed: false }
        : s;
    case "none":
      return s.kind === "checking" ? { kind: "none" } : s;
    case "check_failed":
      return s.kind === "checking" ? { kind: "idle" } : s;
    case "dismiss":
      if (s.kind === "available") return { ...s, dismissed: true };
      if (s.kind === "error") return { kind: "idle" };
      return s;
    case "download":
      if (s.kind === "available") return { kind: "stopping", version: s.version, mode: "normal" };
      if (s.kind === "error" && s.version !== undefined)
        return { kind: "stopping", version: s.version, mode: s.mode ?? "normal" };
      return s;
    case "rollback":
      return isUpdateRunning(s) ? s : { kind: "stopping", version: a.version, mode: "stable" };
    case "stopped":
      return s.kind === "stopping"
        ? { kind: "downloading", version: s.version, received: 0, total: null, mode: s.mode }
        : s;
    case "started":
      return s.kind === "downloading"
        ? { ...s, received: 0, total: typeof a.total === "number" && a.total > 0 ? a.total : null }
        : s;
    case "progress":
      return s.kind === "downloading" ? { ...s, received: s.received + (Number.isFinite(a.chunk) ? a.chunk : 0) } : s;
    case "finished":
      return s.kind === "downloading" ? { kind: "installing", version: s.version, mode: s.mode } : s;
    case "failed":
      if (s.kind === "stopping" || s.kind === "downloading" || s.kind === "installing")
        return { kind: "error", message: a.message, version: s.version, mode: s.mode };
      return { kind: "error", message: a.message };
  }
}

// 100 while installing; a known total gives the floor of the share, never above 100; otherwise none.
export function updatePercent(s: UpdateState): number | null {
  if (s.kind === "installing") return 100;
  if (s.kind === "downloading" && s.total !== null && s.total > 0)
    return Math.min(100, Math.floor((s.received / s.total) * 100));
  return null;
}

export function bannerVisible(s: UpdateState): boolean {
  if (s.kind === "available") return !s.dismissed;
  if (s.kind === "error") return s.version !== undefined;
  return isUpdateBusy(s);
}
