import type { RadioStatus } from "../stores/reducer";

export type Receiving = "running" | "reconnecting" | "stopped";

export function receivingState(statuses: Record<string, RadioStatus>): Receiving {
  const states = Object.values(statuses).map((s) => s.state.state);
  if (states.includes("running")) return "running";
  if (states.includes("reconnecting")) return "reconnecting";
  return "stopped";
}

export const receivingText: Record<Receiving, string> = {
  running: "受信中",
  reconnecting: "再接続中",
  stopped: "停止",
};

export const receivingDot: Record<Receiving, string> = {
  running: "bg-green-500",
  reconnecting: "bg-amber-400",
  stopped: "bg-neutral-500",
};
