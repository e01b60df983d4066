// Display texts of failure values, and the rejection of operations the current side does not offer.

export const UNAVAILABLE_TEXT = "この画面では使えません";
export const UNKNOWN_TEXT = "理由不明";
export const SAVE_FAILED_PREFIX = "設定の保存に失敗: ";

export function unavailable<T = never>(): Promise<T> {
  return Promise.reject(new Error(UNAVAILABLE_TEXT));
}

export interface CodedError {
  code: string;
  message?: string;
  channel?: string | null;
  [key: string]: unknown;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function messageOf(v: unknown): string {
  if (isObject(v) && typeof v.message === "string") return v.message;
  return String(v);
}

// The failure as a list of coded errors: a list stays as it is, anything else becomes one "unknown" entry.
export function errorList(failure: unknown): CodedError[] {
  if (Array.isArray(failure)) return failure as CodedError[];
  return [{ code: "unknown", message: messageOf(failure) }];
}

export function configErrorText(e: CodedError): string {
  if (isObject(e) && typeof e.message === "string" && e.message !== "") return e.message;
  const code = isObject(e) ? String(e.code ?? "") : String(e);
  const channel = isObject(e) && typeof e.channel === "string" ? e.channel : "";
  return channel !== "" ? `${code}: ${channel}` : code;
}

export function errorText(failure: unknown): string {
  if (failure === null || failure === undefined || failure === "") return UNKNOWN_TEXT;
  if (Array.isArray(failure)) {
    const text = errorList(failure)
      .map(configErrorText)
      .filter((t) => t !== "")
      .join(" / ");
    return text === "" ? UNKNOWN_TEXT : text;
  }
  if (typeof failure === "object") {
    const m = (failure as { message?: unknown }).message;
    return typeof m === "string" && m !== "" ? m : UNKNOWN_TEXT;
  }
  return String(failure);
}

// A view's prefix before the failure's text, once: some failures (a configuration file that could not be
// written) already carry the same prefix from the program.
export function prefixedErrorText(prefix: string, failure: unknown): string {
  const text = errorText(failure);
  return text.startsWith(prefix) ? text : prefix + text;
}
