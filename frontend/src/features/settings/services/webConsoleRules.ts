// The web console section's input rules and what its status says about who can reach the console.

export type { WebConsoleStatus } from "../../../lib/transport";

export const MIN_PORT = 1024;
export const MAX_PORT = 65535;
export const PORT_ERROR = `ポートは ${MIN_PORT}〜${MAX_PORT} の範囲で指定してください`;
export const HOSTS_ERROR = "待ち受けるホストを 1 つ以上指定してください";
export const USER_COLON_ERROR = "ユーザー名に : は使えません";
export const NEW_USER_NEEDS_PASSWORD = "ユーザー名を変えるときは、パスワードも入れてください";

export function parsePort(text: string): number | null {
  const s = text.trim();
  if (!/^[0-9]+$/.test(s)) return null;
  const n = Number(s);
  return n >= MIN_PORT && n <= MAX_PORT ? n : null;
}

export function splitHosts(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((h) => h.trim())
    .filter((h) => h !== "");
}

export function isLoopbackHost(host: string): boolean {
  const h = host.trim().toLowerCase();
  return h === "localhost" || h === "::1" || h === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

export function firstBeyondLoopback(hosts: readonly string[]): string | null {
  return hosts.find((h) => !isLoopbackHost(h)) ?? null;
}

// The server words the same refusal this way; the page refuses first so that nothing half-applies.
export function loginNeededText(host: string): string {
  return `ループバック以外（${host}）で待ち受けるには、ユーザーとパスワードを設定してください`;
}
