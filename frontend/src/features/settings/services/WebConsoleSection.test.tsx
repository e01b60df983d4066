import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Transport } from "../../../lib/transport";
import { deferred, installTransport, settle } from "../../../testing/fakeTransport";
import { WebConsoleSection } from "./WebConsoleSection";
import { PORT_ERROR, isLoopbackHost, parsePort, splitHosts, type WebConsoleStatus } from "./webConsoleRules";

const base: WebConsoleStatus = {
  enabled: false,
  port: 35262,
  hosts: ["127.0.0.1", "localhost"],
  url: null,
  error: null,
  auth_user: null,
};

type SetArgs = [boolean, number, unknown, string[] | undefined];

// A console whose set_web_console answers from a queue the test fills, or at once from the arguments.
function consoleFake(initial: WebConsoleStatus, over: Partial<Transport> = {}) {
  let current = { ...initial };
  const h = installTransport({
    webConsole: async () => current,
    setWebConsole: async (enabled: boolean, port: number, auth?: unknown, hosts?: string[]) => {
      current = {
        ...current,
        enabled,
        port,
        hosts: hosts ?? current.hosts,
        url: enabled ? `http://127.0.0.1:${port}` : null,
        auth_user: auth === null || auth === undefined ? current.auth_user : (auth as { type: string; user?: string }).type === "clear" ? null : (auth as { user: string }).user,
      };
      return current;
    },
    ...over,
  });
  const calls = () => (h.t.setWebConsole as unknown as { mock: { calls: SetArgs[] } }).mock.calls;
  return { ...h, calls };
}

async function open() {
  render(<WebConsoleSection />);
  await act(settle);
}

const portBox = () => screen.getByRole("textbox", { name: "ポート" });
const hostsBox = () => screen.getByRole("combobox", { name: "待ち受けるホスト" });
const toggle = () => screen.getByRole("checkbox", { name: "ブラウザからの操作を有効にする" });
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

function type(box: HTMLElement, value: string) {
  fireEvent.change(box, { target: { value } });
  fireEvent.blur(box);
}

describe("web console rules", () => {
  it.each<[string, number | null]>([
    ["35262", 35262],
    [" 1024 ", 1024],
    ["65535", 65535],
    ["80", null],
    ["1023", null],
    ["65536", null],
    ["8080a", null],
    ["-2000", null],
    ["", null],
  ])("port %j reads as %s", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it.each<[string, string[]]>([
    ["127.0.0.1, localhost", ["127.0.0.1", "localhost"]],
    [",, 0.0.0.0 ,\t::1 ,", ["0.0.0.0", "::1"]],
    [" , ", []],
  ])("hosts %j split into %j", (text, hosts) => {
    expect(splitHosts(text)).toEqual(hosts);
  });

  it.each<[string, boolean]>([
    ["LOCALHOST", true],
    ["127.10.0.3", true],
    ["::1", true],
    ["0.0.0.0", false],
    ["192.168.1.5", false],
    ["127.0.0.1.example", false],
  ])("%s is loopback: %s", (host, loop) => {
    expect(isLoopbackHost(host)).toBe(loop);
  });
});

describe("web console section", () => {
  it("is left out when the console cannot be asked", async () => {
    installTransport({ webConsole: async () => Promise.reject("なし") });
    const { container } = render(<WebConsoleSection />);
    await act(settle);
    expect(container).toBeEmptyDOMElement();
  });

  it("refuses port 80 without sending, sends nothing for the same port, and a good port clears the error", async () => {
    const { calls } = consoleFake(base);
    await open();
    type(portBox(), "80");
    expect(alertText()).toBe(PORT_ERROR);
    expect(PORT_ERROR).toBe("ポートは 1024〜65535 の範囲で指定してください");
    type(portBox(), "35262");
    expect(alertText()).toBeNull();
    expect(calls()).toEqual([]);
    fireEvent.change(portBox(), { target: { value: "40000" } });
    fireEvent.keyDown(portBox(), { key: "Enter" });
    await act(settle);
    expect(calls()).toEqual([[false, 40000, null, undefined]]);
    expect(portBox()).toHaveValue("40000");
  });

  it("applies a switch clicked during a port change after it, with the new port", async () => {
    const answer = deferred<WebConsoleStatus>();
    const { calls, t } = consoleFake(base);
    (t.setWebConsole as unknown as { mockImplementationOnce: (f: () => Promise<WebConsoleStatus>) => void }).mockImplementationOnce(
      () => answer.promise,
    );
    await open();
    type(portBox(), "40000");
    expect(portBox()).toBeDisabled();
    fireEvent.click(toggle());
    expect(toggle()).toBeChecked();
    expect(calls()).toHaveLength(1);
    await act(async () => {
      answer.resolve({ ...base, port: 40000 });
      await settle();
    });
    expect(calls()).toEqual([
      [false, 40000, null, undefined],
      [true, 40000, null, undefined],
    ]);
    expect(toggle()).toBeChecked();
    expect(screen.getByText("http://127.0.0.1:40000")).toHaveAttribute("data-web-console-url");
  });

  it("drops the pending switch when the port change fails and shows the server's text and real state", async () => {
    const { calls, t } = consoleFake(base, {
      setWebConsole: async () => Promise.reject("ポート 40000 は使用中です"),
    });
    await open();
    type(portBox(), "40000");
    fireEvent.click(toggle());
    await act(settle);
    expect(alertText()).toBe("ポート 40000 は使用中です");
    expect(calls()).toHaveLength(1);
    expect(t.webConsole).toHaveBeenCalledTimes(2);
    expect(toggle()).not.toBeChecked();
    expect(portBox()).toHaveValue("35262");
  });

  it("sends nothing for the same hosts in another spacing and refuses an empty list", async () => {
    const { calls } = consoleFake(base);
    await open();
    type(hostsBox(), " 127.0.0.1 ,  localhost ");
    expect(calls()).toEqual([]);
    type(hostsBox(), " , ");
    expect(alertText()).toBe("待ち受けるホストを 1 つ以上指定してください");
    type(hostsBox(), "127.0.0.1 localhost");
    expect(alertText()).toBeNull();
    expect(calls()).toEqual([]);
  });

  it("with a login, 0.0.0.0 is sent and tells that other machines can open the console", async () => {
    const { calls } = consoleFake({ ...base, auth_user: "op" });
    await open();
    expect(screen.getByText(/開けるのは、この PC の中からだけです。/)).toBeInTheDocument();
    type(hostsBox(), "0.0.0.0");
    await act(settle);
    expect(calls()).toEqual([[false, 35262, null, ["0.0.0.0"]]]);
    expect(screen.getByText("この PC の外（同じネットワークの端末など）からも開けます。開くときは、この PC の IP アドレスとポートを使います。")).toHaveClass(
      "text-amber-400",
    );
    expect(screen.queryByText(/パスワードなどの保護はありません/)).toBeNull();
  });

  it("without a login, refuses a host list beyond loopback and enabling on one, before sending", async () => {
    const { calls } = consoleFake({ ...base, hosts: ["0.0.0.0"] });
    await open();
    expect(screen.getByText(/パスワードなどの保護はありません/)).toHaveClass("text-amber-400");
    fireEvent.click(toggle());
    expect(alertText()).toBe("ループバック以外（0.0.0.0）で待ち受けるには、ユーザーとパスワードを設定してください");
    expect(toggle()).not.toBeChecked();
    type(hostsBox(), "127.0.0.1, 192.168.1.20");
    expect(alertText()).toBe("ループバック以外（192.168.1.20）で待ち受けるには、ユーザーとパスワードを設定してください");
    expect(calls()).toEqual([]);
    // Back to loopback only, enabling is allowed without a login.
    type(hostsBox(), "127.0.0.1");
    await act(settle);
    fireEvent.click(toggle());
    await act(settle);
    expect(calls()).toEqual([
      [false, 35262, null, ["127.0.0.1"]],
      [true, 35262, null, undefined],
    ]);
  });

  it("shows the server's refusal of an enable as its own text", async () => {
    consoleFake(base, { setWebConsole: async () => Promise.reject("パスワードが空です") });
    await open();
    fireEvent.click(toggle());
    await act(settle);
    expect(alertText()).toBe("パスワードが空です");
    expect(toggle()).not.toBeChecked();
  });

  it("refuses a user name with a colon before sending, and saves a login with its password", async () => {
    const { calls } = consoleFake(base);
    await open();
    const userBox = screen.getByRole("textbox", { name: "ユーザー名" });
    const pass = screen.getByLabelText("パスワード");
    fireEvent.change(userBox, { target: { value: "a:b" } });
    fireEvent.change(pass, { target: { value: "秘密" } });
    fireEvent.click(screen.getByRole("button", { name: "認証を保存" }));
    expect(alertText()).toBe("ユーザー名に : は使えません");
    expect(calls()).toEqual([]);
    fireEvent.change(userBox, { target: { value: "op" } });
    fireEvent.click(screen.getByRole("button", { name: "認証を保存" }));
    expect(pass).toHaveValue("");
    await act(settle);
    expect(calls()).toEqual([[false, 35262, { type: "set", user: "op", password: "秘密" }, undefined]]);
    expect(screen.getByLabelText("パスワード")).toHaveAttribute("placeholder", "設定済み");
  });

  it("keeps the stored login when saved with an empty password, even with a user name typed", async () => {
    const { calls } = consoleFake({ ...base, auth_user: "op" });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "認証を保存" }));
    await act(settle);
    expect(calls()).toEqual([[false, 35262, null, undefined]]);
    expect(screen.getByRole("textbox", { name: "ユーザー名" })).toHaveValue("op");
    // A new name needs its password: nothing silently changes.
    fireEvent.change(screen.getByRole("textbox", { name: "ユーザー名" }), { target: { value: "other" } });
    fireEvent.click(screen.getByRole("button", { name: "認証を保存" }));
    expect(alertText()).toBe("ユーザー名を変えるときは、パスワードも入れてください");
    expect(calls()).toHaveLength(1);
  });

  it("takes the login away only through 認証を外す after a yes, and never while hosts go beyond loopback", async () => {
    let answer = false;
    const { calls } = consoleFake({ ...base, auth_user: "op" }, { confirmDialog: async () => answer });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "認証を外す" }));
    await act(settle);
    expect(calls()).toEqual([]);
    answer = true;
    fireEvent.click(screen.getByRole("button", { name: "認証を外す" }));
    await act(settle);
    expect(calls()).toEqual([[false, 35262, { type: "clear" }, undefined]]);
    expect(screen.queryByRole("button", { name: "認証を外す" })).toBeNull();
    expect(screen.getByText(/パスワードなどの保護はありません/)).toBeInTheDocument();
  });

  it("refuses to take the login away from a console open to the network", async () => {
    const { calls, t } = consoleFake({ ...base, enabled: true, hosts: ["0.0.0.0"], auth_user: "op" }, { confirmDialog: async () => true });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "認証を外す" }));
    await act(settle);
    expect(alertText()).toBe("ループバック以外（0.0.0.0）で待ち受けるには、ユーザーとパスワードを設定してください");
    expect(t.confirmDialog).not.toHaveBeenCalled();
    expect(calls()).toEqual([]);
  });

  it("shows the address and the status's own start failure", async () => {
    consoleFake({ ...base, enabled: true, url: "http://127.0.0.1:35262", error: "ポート 35262 で待ち受けられません" });
    await open();
    expect(screen.getByText("http://127.0.0.1:35262").parentElement).toHaveTextContent("このアドレスをブラウザで開きます http://127.0.0.1:35262");
    expect(alertText()).toBe("ポート 35262 で待ち受けられません");
    expect(screen.getByText("HTTP は暗号化されません。信頼できるネットワークの中で使ってください")).toBeInTheDocument();
  });
});
