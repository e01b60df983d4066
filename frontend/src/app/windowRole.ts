import { getBridge } from "../lib/transport";

export type WindowRole = "main" | "settings";

export function windowRole(): WindowRole {
  try {
    return getBridge()?.label === "settings" ? "settings" : "main";
  } catch {
    return "main";
  }
}
