import { useEffect, useId, useRef, useState } from "react";
import { HintTip } from "../../../components/HintTip";
import { errorText, getTransport, type WebConsoleAuth } from "../../../lib/transport";
import { buttonClass, inputClass } from "../../../components/styles";
import {
  HOSTS_ERROR,
  NEW_USER_NEEDS_PASSWORD,
  PORT_ERROR,
  USER_COLON_ERROR,
  firstBeyondLoopback,
  loginNeededText,
  parsePort,
  splitHosts,
  type WebConsoleStatus,
} from "./webConsoleRules";

type Busy = null | "toggle" | "port" | "hosts" | "auth";

const HOSTS_TIP = "カンマで区切って複数指定できます。0.0.0.0 にすると、この PC のすべてのアドレスで待ち受けます";
const CLEAR_CONFIRM = "ブラウザからの操作の認証を外します。画面を開ける人は、だれでも操作できるようになります。";

function asStatus(v: unknown): WebConsoleStatus {
  const s = (v ?? {}) as Partial<WebConsoleStatus>;
  return {
    enabled: !!s.enabled,
    port: Number(s.port ?? 0),
    hosts: Array.isArray(s.hosts) ? s.hosts.map(String) : [],
    url: typeof s.url === "string" ? s.url : null,
    error: typeof s.error === "string" && s.error !== "" ? s.error : null,
    auth_user: typeof s.auth_user === "string" && s.auth_user !== "" ? s.auth_user : null,
  };
}

// The built-in web console: its switch, port, hosts and login. Each change is its own command, one at a time.
export function WebConsoleSection() {
  const t = getTransport();
  const [status, setStatus] = useState<WebConsoleStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [portText, setPortText] = useState("");
  const [hostsText, setHostsText] = useState("");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusyState] = useState<Busy>(null);
  const [pending, setPendingState] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const listId = useId();

  // The handlers run between renders (a reply, a second click): they read and write these first.
  const busyRef = useRef<Busy>(null);
  const pendingRef = useRef<boolean | null>(null);
  const statusRef = useRef<WebConsoleStatus | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const setBusy = (b: Busy) => {
    busyRef.current = b;
    if (mounted.current) setBusyState(b);
  };
  const setPending = (p: boolean | null) => {
    pendingRef.current = p;
    if (mounted.current) setPendingState(p);
  };
  const show = (raw: unknown) => {
    const s = asStatus(raw);
    statusRef.current = s;
    if (!mounted.current) return;
    setStatus(s);
    setPortText(String(s.port));
    setHostsText(s.hosts.join(","));
    setUser(s.auth_user ?? "");
    setPassword("");
  };

  useEffect(() => {
    t.webConsole().then(show, () => {
      if (mounted.current) setFailed(true);
    });
  }, [t]);

  const send = async (kind: Exclude<Busy, null>, enabled: boolean, port: number, hosts?: string[], auth?: WebConsoleAuth) => {
    setBusy(kind);
    setError(null);
    let further: { enabled: boolean; port: number } | null = null;
    try {
      const next = asStatus(await t.setWebConsole(enabled, port, auth ?? null, hosts));
      show(next);
      const p = pendingRef.current;
      if ((kind === "toggle" || kind === "port") && p !== null && p !== next.enabled) further = { enabled: p, port: next.port };
      setPending(null);
    } catch (e) {
      setPending(null);
      if (mounted.current) setError(errorText(e));
      t.webConsole().then(show, () => {});
    } finally {
      setBusy(null);
    }
    if (further) {
      const refusal = enableRefusal(further.enabled);
      if (refusal) setError(refusal);
      else await send("toggle", further.enabled, further.port);
    }
  };

  // No login and a host beyond loopback would let anyone on the network in.
  const enableRefusal = (enabled: boolean): string | null => {
    const s = statusRef.current;
    if (!enabled || !s || s.auth_user !== null) return null;
    const host = firstBeyondLoopback(s.hosts);
    return host === null ? null : loginNeededText(host);
  };

  if (failed || !status) return null;

  const onToggle = (next: boolean) => {
    const b = busyRef.current;
    if (b === "toggle" || b === "auth" || b === "hosts") return;
    if (b === "port") {
      setPending(next);
      return;
    }
    const port = parsePort(portText);
    if (port === null) {
      setError(PORT_ERROR);
      return;
    }
    const refusal = enableRefusal(next);
    if (refusal) {
      setError(refusal);
      return;
    }
    void send("toggle", next, port);
  };

  const commitPort = () => {
    if (busyRef.current) return;
    const s = statusRef.current!;
    const port = parsePort(portText);
    if (port === null) {
      setError(PORT_ERROR);
      return;
    }
    if (port === s.port) {
      setError((e) => (e === PORT_ERROR ? null : e));
      return;
    }
    void send("port", s.enabled, port);
  };

  const commitHosts = () => {
    if (busyRef.current) return;
    const s = statusRef.current!;
    const hosts = splitHosts(hostsText);
    if (hosts.length === 0) {
      setError(HOSTS_ERROR);
      return;
    }
    if (hosts.join(",") === s.hosts.join(",")) {
      setError((e) => (e === HOSTS_ERROR ? null : e));
      return;
    }
    const beyond = firstBeyondLoopback(hosts);
    if (s.auth_user === null && beyond !== null) {
      setError(loginNeededText(beyond));
      return;
    }
    void send("hosts", s.enabled, s.port, hosts);
  };

  const saveAuth = () => {
    if (busyRef.current) return;
    const s = statusRef.current!;
    if (user.includes(":")) {
      setError(USER_COLON_ERROR);
      return;
    }
    const typed = password;
    // An empty password keeps the stored login; taking it away is its own button.
    if (typed === "" && user !== (s.auth_user ?? "")) {
      setError(NEW_USER_NEEDS_PASSWORD);
      return;
    }
    setPassword("");
    void send("auth", s.enabled, s.port, undefined, typed === "" ? null : { type: "set", user, password: typed });
  };

  const clearAuth = async () => {
    if (busyRef.current) return;
    const s = statusRef.current!;
    const beyond = firstBeyondLoopback(s.hosts);
    if (beyond !== null) {
      setError(loginNeededText(beyond));
      return;
    }
    let yes: boolean;
    try {
      yes = await t.confirmDialog(CLEAR_CONFIRM, "認証を外す");
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!yes || busyRef.current) return;
    const now = statusRef.current!;
    void send("auth", now.enabled, now.port, undefined, { type: "clear" });
  };

  const onEnter = (commit: () => void) => (e: React.KeyboardEvent) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) commit();
  };

  const beyondLoopback = firstBeyondLoopback(status.hosts) !== null;
  const shownError = error ?? status.error;
  const switchOff = busy === "toggle" || busy === "auth" || busy === "hosts";

  return (
    <section aria-labelledby="settings-web-console" className="flex flex-col gap-2">
      <h2 id="settings-web-console" className="font-semibold">
        ブラウザからの操作
      </h2>
      <label className="flex items-center gap-1">
        <input
          type="checkbox"
          checked={pending ?? status.enabled}
          disabled={switchOff}
          onChange={(e) => onToggle(e.target.checked)}
        />
        ブラウザからの操作を有効にする
      </label>
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-1">
          ポート
          <input
            className={`${inputClass} w-20`}
            inputMode="numeric"
            value={portText}
            disabled={busy !== null}
            onChange={(e) => setPortText(e.target.value)}
            onBlur={commitPort}
            onKeyDown={onEnter(commitPort)}
          />
        </label>
        <span className="flex items-center gap-1">
          <HintTip text={HOSTS_TIP}>ホスト</HintTip>
          <input
            className={`${inputClass} w-56`}
            aria-label="待ち受けるホスト"
            list={listId}
            value={hostsText}
            disabled={busy !== null}
            onChange={(e) => setHostsText(e.target.value)}
            onBlur={commitHosts}
            onKeyDown={onEnter(commitHosts)}
          />
          <datalist id={listId}>
            <option value="127.0.0.1,localhost" />
            <option value="0.0.0.0" />
          </datalist>
        </span>
      </div>
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-1">
          ユーザー名
          <input className={`${inputClass} w-36`} value={user} autoComplete="off" onChange={(e) => setUser(e.target.value)} />
        </label>
        <label className="flex items-center gap-1">
          パスワード
          <input
            type="password"
            className={`${inputClass} w-36`}
            value={password}
            autoComplete="new-password"
            placeholder={status.auth_user !== null ? "設定済み" : undefined}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <button type="button" className={buttonClass} disabled={busy !== null} onClick={saveAuth}>
          認証を保存
        </button>
        {status.auth_user !== null && (
          <button type="button" className={buttonClass} disabled={busy !== null} onClick={() => void clearAuth()}>
            認証を外す
          </button>
        )}
      </div>
      {status.url && (
        <div>
          このアドレスをブラウザで開きます{" "}
          <span className="font-mono" data-web-console-url>
            {status.url}
          </span>
        </div>
      )}
      {shownError && (
        <div role="alert" className="text-red-400">
          {shownError}
        </div>
      )}
      {beyondLoopback ? (
        <div className="text-amber-400">
          この PC の外（同じネットワークの端末など）からも開けます。開くときは、この PC の IP アドレスとポートを使います。
        </div>
      ) : (
        <div className="text-neutral-400">
          {
            "開けるのは、この PC の中からだけです。別の端末から開くには、ホストを 0.0.0.0（すべてのアドレス）かこの PC のアドレスにするか、Tailscale や SSH のポート転送などを用意します。"
          }
        </div>
      )}
      <div className="text-neutral-400">HTTP は暗号化されません。信頼できるネットワークの中で使ってください</div>
      {status.auth_user === null && (
        <div className={beyondLoopback ? "text-amber-400" : "text-neutral-400"}>
          パスワードなどの保護はありません。画面を開ける人は、設定の変更を含むすべての操作ができます。
        </div>
      )}
      <div className="text-xs text-neutral-400">
        パスワードを空にして保存すると、今の認証をそのまま残します。認証をやめるときは「認証を外す」を押します。保存したパスワードを読めないなどのエラーが出たときは、新しいパスワードを保存すると直ります。
      </div>
    </section>
  );
}
