import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { UpdateProgress } from "../lib/transport/facade";
import { startMainRoot } from "./startup";
import { appStore } from "../stores/appStore";
import { deferred, installTransport, settle } from "../testing/fakeTransport";
import { UpdateBanner } from "../components/UpdateBanner";
import { checkForUpdate, runUpdate, scheduleAutoCheck, setRestartForTests, AUTO_CHECK_DELAY_MS } from "../stores/updateOps";
import { bannerVisible, updatePercent, updateReducer, type UpdateAction, type UpdateState } from "../stores/updateReducer";

const idle: UpdateState = { kind: "idle" };
const checking: UpdateState = { kind: "checking" };
const none: UpdateState = { kind: "none" };
const available: UpdateState = { kind: "available", version: "2.0.0", notes: "n", prerelease: false, dismissed: false };
const stopping: UpdateState = { kind: "stopping", version: "2.0.0", mode: "normal" };
const stoppingStable: UpdateState = { kind: "stopping", version: "1.9.0", mode: "stable" };
const downloading: UpdateState = { kind: "downloading", version: "2.0.0", received: 10, total: 100, mode: "normal" };
const installing: UpdateState = { kind: "installing", version: "2.0.0", mode: "normal" };
const plainError: UpdateState = { kind: "error", message: "x" };
const installError: UpdateState = { kind: "error", message: "x", version: "1.9.0", mode: "stable" };
const modelessError: UpdateState = { kind: "error", message: "x", version: "2.0.0" };

const found: UpdateAction = { type: "found", version: "3.0.0", notes: "", prerelease: true };

describe("updateReducer", () => {
  it.each<[string, UpdateState, UpdateAction, UpdateState]>([
    ["check from idle", idle, { type: "check" }, checking],
    ["check from none", none, { type: "check" }, checking],
    ["check from available", available, { type: "check" }, checking],
    ["check from an error", installError, { type: "check" }, checking],
    ["found while checking", checking, found, { kind: "available", version: "3.0.0", notes: "", prerelease: true, dismissed: false }],
    ["none while checking", checking, { type: "none" }, none],
    ["check_failed while checking", checking, { type: "check_failed" }, idle],
    ["dismiss an offer", available, { type: "dismiss" }, { ...available, dismissed: true } as UpdateState],
    ["dismiss an error", installError, { type: "dismiss" }, idle],
    ["download an offer", available, { type: "download" }, stopping],
    ["download after a failed rollback keeps its mode", installError, { type: "download" }, stoppingStable],
    ["download after a failure without a mode", modelessError, { type: "download" }, stopping],
    ["rollback from idle", idle, { type: "rollback", version: "1.9.0" }, stoppingStable],
    ["rollback from an offer", available, { type: "rollback", version: "1.9.0" }, stoppingStable],
    ["stopped", stoppingStable, { type: "stopped" }, { kind: "downloading", version: "1.9.0", received: 0, total: null, mode: "stable" }],
    ["started with a total", downloading, { type: "started", total: 500 }, { ...downloading, received: 0, total: 500 } as UpdateState],
    ["started with total 0", downloading, { type: "started", total: 0 }, { ...downloading, received: 0, total: null } as UpdateState],
    ["started without a total", downloading, { type: "started" }, { ...downloading, received: 0, total: null } as UpdateState],
    ["progress", downloading, { type: "progress", chunk: 25 }, { ...downloading, received: 35 } as UpdateState],
    ["finished", downloading, { type: "finished" }, installing],
    ["failed while stopping", stoppingStable, { type: "failed", message: "m" }, { kind: "error", message: "m", version: "1.9.0", mode: "stable" }],
    ["failed while downloading", downloading, { type: "failed", message: "m" }, { kind: "error", message: "m", version: "2.0.0", mode: "normal" }],
    ["failed while installing", installing, { type: "failed", message: "m" }, { kind: "error", message: "m", version: "2.0.0", mode: "normal" }],
    ["failed from idle", idle, { type: "failed", message: "m" }, { kind: "error", message: "m" }],
    ["failed from an error", installError, { type: "failed", message: "m" }, { kind: "error", message: "m" }],
  ])("%s", (_name, from, action, to) => {
    expect(updateReducer(from, action)).toEqual(to);
  });

  // Every pair below is outside the table: the very same state object comes back.
  it.each<[string, UpdateState, UpdateAction]>([
    ["check while checking", checking, { type: "check" }],
    ["check while stopping", stopping, { type: "check" }],
    ["check while downloading", downloading, { type: "check" }],
    ["check while installing", installing, { type: "check" }],
    ["found outside a check", idle, found],
    ["found while an offer stands", available, found],
    ["none outside a check", available, { type: "none" }],
    ["check_failed outside a check", none, { type: "check_failed" }],
    ["dismiss from idle", idle, { type: "dismiss" }],
    ["dismiss while downloading", downloading, { type: "dismiss" }],
    ["download from idle", idle, { type: "download" }],
    ["download from none", none, { type: "download" }],
    ["download after a check failure without a version", plainError, { type: "download" }],
    ["download while downloading", downloading, { type: "download" }],
    ["rollback while checking", checking, { type: "rollback", version: "1" }],
    ["rollback while installing", installing, { type: "rollback", version: "1" }],
    ["rollback while stopping", stopping, { type: "rollback", version: "1" }],
    ["stopped outside stopping", downloading, { type: "stopped" }],
    ["started outside a download", stopping, { type: "started", total: 5 }],
    ["progress outside a download", installing, { type: "progress", chunk: 5 }],
    ["finished outside a download", installing, { type: "finished" }],
  ])("%s leaves the state as it is", (_name, from, action) => {
    expect(updateReducer(from, action)).toBe(from);
  });

  it.each<[string, UpdateState, number | null]>([
    ["installing", installing, 100],
    ["a known total", { ...downloading, received: 1999, total: 4000 } as UpdateState, 49],
    ["more received than announced", { ...downloading, received: 5000, total: 4000 } as UpdateState, 100],
    ["an unknown total", { ...downloading, total: null } as UpdateState, null],
    ["stopping", stopping, null],
  ])("percent for %s", (_name, s, percent) => {
    expect(updatePercent(s)).toBe(percent);
  });

  it.each<[string, UpdateState, boolean]>([
    ["an offer", available, true],
    ["a dismissed offer", { ...available, dismissed: true } as UpdateState, false],
    ["a failed install", installError, true],
    ["a failed check", plainError, false],
    ["stopping", stopping, true],
    ["downloading", downloading, true],
    ["installing", installing, true],
    ["idle", idle, false],
    ["checking", checking, false],
    ["none", none, false],
  ])("banner for %s: %s", (_name, s, visible) => {
    expect(bannerVisible(s)).toBe(visible);
  });
});

const setUpdate = (s: UpdateState) => appStore.getState().setUpdate(s);
const update = () => appStore.getState().update as UpdateState;

afterEach(() => setRestartForTests(null));

describe("UpdateBanner", () => {
  it.each<[UpdateState, string]>([
    [stopping, "バージョン 2.0.0 へ更新するため、受信を停止中…"],
    [stoppingStable, "正式版 1.9.0 へ戻すため、受信を停止中…"],
    [{ ...downloading, received: 250, total: 1000 } as UpdateState, "バージョン 2.0.0 をダウンロード中… 25%"],
    [{ ...downloading, mode: "stable", total: null } as UpdateState, "正式版 2.0.0 をダウンロード中…"],
    [installing, "バージョン 2.0.0 を適用しています。まもなく再起動します…"],
    [{ kind: "installing", version: "1.9.0", mode: "stable" }, "正式版 1.9.0 を適用しています。まもなく再起動します…"],
    [installError, "正式版 1.9.0 へ戻せませんでした: x"],
    [modelessError, "バージョン 2.0.0 への更新に失敗しました: x"],
  ])("shows %j as its text", (s, text) => {
    installTransport();
    setUpdate(s);
    render(<UpdateBanner />);
    expect(screen.getByRole("status", { name: "アプリの更新" })).toHaveTextContent(text);
  });

  it("offers the update with the beta badge and the notes, and 後で hides it until a check finds one again", async () => {
    installTransport({ updaterConfigured: async () => true, updateCheck: async () => ({ version: "3.0.0", notes: "", prerelease: false }) });
    setUpdate({ kind: "available", version: "3.0.0-beta.1", notes: "直したこと", prerelease: true, dismissed: false });
    render(<UpdateBanner />);
    const banner = screen.getByRole("status", { name: "アプリの更新" });
    expect(banner).toHaveTextContent("新しいバージョン 3.0.0-beta.1ベータ があります");
    expect(banner).toHaveTextContent("受信を止めてから更新し、アプリを再起動します");
    expect(screen.getByText("リリースノート")).toBeInTheDocument();
    expect(screen.getByText("直したこと")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "後で" }));
    expect(screen.queryByRole("status", { name: "アプリの更新" })).toBeNull();
    await act(() => checkForUpdate(false));
    expect(screen.getByRole("status", { name: "アプリの更新" })).toHaveTextContent("新しいバージョン 3.0.0 があります");
    // Blank notes draw no notes box.
    expect(screen.queryByText("リリースノート")).toBeNull();
  });

  it("fills the bar to the percent, or pulses when the size is unknown", () => {
    installTransport();
    setUpdate({ ...downloading, received: 50, total: 200 } as UpdateState);
    const { container } = render(<UpdateBanner />);
    const bar = screen.getByRole("progressbar");
    expect(bar).toHaveAttribute("aria-valuenow", "25");
    expect(container.querySelector("[data-pulsing]")).toBeNull();
    act(() => setUpdate({ ...downloading, received: 50, total: null } as UpdateState));
    expect(screen.getByRole("progressbar")).not.toHaveAttribute("aria-valuenow");
    expect(container.querySelector("[data-pulsing]")).not.toBeNull();
  });

  it("repeats a failed rollback as a rollback, and 閉じる dismisses the failure", async () => {
    const { t } = installTransport({ updateInstall: async () => {} });
    const restart = vi.fn(async () => {});
    setRestartForTests(restart);
    setUpdate(installError);
    render(<UpdateBanner />);
    expect(screen.getByRole("status")).toHaveTextContent("受信は止まったままです。▶ 開始で再開できます");
    fireEvent.click(screen.getByRole("button", { name: "再試行" }));
    await act(settle);
    expect(t.updateInstall).toHaveBeenCalledWith("stable", expect.any(Function));
    expect(restart).toHaveBeenCalledOnce();

    setUpdate(installError);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    expect(update()).toEqual(idle);
  });
});

describe("runUpdate", () => {
  it("stops every receiver before installing, follows the progress and restarts only after the install", async () => {
    const order: string[] = [];
    const install = deferred<void>();
    let post!: (p: UpdateProgress) => void;
    const { t } = installTransport({
      stopAll: async () => {
        order.push("stop_all");
      },
      updateInstall: (mode, onProgress) => {
        order.push(`update_install ${mode}`);
        post = onProgress;
        return install.promise;
      },
    });
    setRestartForTests(async () => {
      order.push("restart");
    });
    setUpdate(available);
    const run = runUpdate({ type: "download" });
    await settle();
    expect(order).toEqual(["stop_all", "update_install normal"]);
    expect(update().kind).toBe("downloading");
    post({ event: "started", total: 400 });
    post({ event: "progress", chunk: 100 });
    expect(updatePercent(update())).toBe(25);
    post({ event: "progress", chunk: 300 });
    expect(updatePercent(update())).toBe(100);
    post({ event: "finished" });
    expect(update().kind).toBe("installing");
    expect(order).not.toContain("restart");
    install.resolve();
    await run;
    expect(order).toEqual(["stop_all", "update_install normal", "restart"]);
    expect(t.stopAll).toHaveBeenCalledOnce();
  });

  it.each<[string, { stopAll?: () => Promise<void>; updateInstall?: () => Promise<void> }, string]>([
    ["stop_all", { stopAll: async () => Promise.reject("止められません") }, "止められません"],
    ["update_install", { updateInstall: async () => Promise.reject(new Error("署名が合いません")) }, "署名が合いません"],
  ])("a failing %s ends in the banner's error and never restarts", async (_name, over, message) => {
    const { t } = installTransport({ updateInstall: async () => {}, ...over });
    const restart = vi.fn(async () => {});
    setRestartForTests(restart);
    setUpdate(available);
    await runUpdate({ type: "download" });
    expect(update()).toEqual({ kind: "error", message, version: "2.0.0", mode: "normal" });
    expect(restart).not.toHaveBeenCalled();
    // Nothing starts the receivers again.
    expect(t.applyConfig).not.toHaveBeenCalled();
  });

  it("does nothing when the action does not apply", async () => {
    const { t } = installTransport();
    setUpdate(downloading);
    await runUpdate({ type: "rollback", version: "1.0.0" });
    setUpdate(idle);
    await runUpdate({ type: "download" });
    expect(t.stopAll).not.toHaveBeenCalled();
    expect(update()).toBe(appStore.getState().update);
  });
});

describe("checkForUpdate", () => {
  it.each<[string, boolean, string | null]>([
    ["a manual check", true, "更新の確認に失敗: 接続できません"],
    ["the automatic check", false, null],
  ])("a failing check in %s goes back to idle (toast %s)", async (_name, manual, toast) => {
    installTransport({ updaterConfigured: async () => true, updateCheck: async () => Promise.reject("接続できません") });
    await checkForUpdate(manual);
    expect(update()).toEqual(idle);
    expect(appStore.getState().toasts.map((x) => x.text)).toEqual(toast ? [toast] : []);
  });

  it("asks nothing more when no update endpoint is configured, and tells of a failed question only when manual", async () => {
    const { t } = installTransport({ updaterConfigured: async () => false, updateCheck: async () => null });
    await checkForUpdate(true);
    expect(t.updateCheck).not.toHaveBeenCalled();
    expect(update()).toEqual(idle);
    installTransport({ updaterConfigured: async () => Promise.reject("壊れています") });
    await checkForUpdate(false);
    expect(appStore.getState().toasts).toEqual([]);
    await checkForUpdate(true);
    expect(appStore.getState().toasts.map((x) => x.text)).toEqual(["更新の確認に失敗: 壊れています"]);
  });

  it("finds nothing newer, and refuses to start while a download runs", async () => {
    const { t } = installTransport({ updaterConfigured: async () => true, updateCheck: async () => null });
    await checkForUpdate(true);
    expect(update()).toEqual(none);
    setUpdate(downloading);
    await checkForUpdate(true);
    expect(t.updaterConfigured).toHaveBeenCalledOnce();
    expect(update()).toBe(appStore.getState().update);
  });

  it("runs automatically after 5 seconds and not at all when cancelled first", async () => {
    const { t } = installTransport({ updaterConfigured: async () => false });
    const pending: { fn: () => void; ms: number }[] = [];
    const timers = {
      setTimeout: (fn: () => void, ms: number) => pending.push({ fn, ms }) - 1,
      clearTimeout: (id: unknown) => pending.splice(id as number, 1),
    };
    const cancel = scheduleAutoCheck(timers);
    expect(pending.map((p) => p.ms)).toEqual([AUTO_CHECK_DELAY_MS]);
    expect(AUTO_CHECK_DELAY_MS).toBe(5000);
    cancel();
    expect(pending).toEqual([]);
    scheduleAutoCheck(timers);
    pending[0].fn();
    await settle();
    expect(t.updaterConfigured).toHaveBeenCalledOnce();
  });

  it("is started by the main root 5 s after mount and cancelled when the root goes", async () => {
    const { t } = installTransport({ updaterConfigured: async () => true, updateCheck: async () => ({ version: "9.0.0", notes: "", prerelease: false }) });
    const pending = new Map<number, { fn: () => void; ms: number }>();
    let next = 0;
    const timers = {
      setTimeout: (fn: () => void, ms: number) => {
        pending.set(++next, { fn, ms });
        return next;
      },
      clearTimeout: (id: unknown) => void pending.delete(id as number),
    };
    const stop = startMainRoot({ reload: () => {}, timers });
    await settle();
    expect(t.updaterConfigured).not.toHaveBeenCalled();
    expect([...pending.values()].map((p) => p.ms)).toEqual([5000]);
    [...pending.values()][0].fn();
    await settle();
    expect(update()).toMatchObject({ kind: "available", version: "9.0.0" });
    stop();

    const stopEarly = startMainRoot({ reload: () => {}, timers });
    stopEarly();
    expect(next).toBe(2);
    expect(pending.size).toBe(0);
  });
});
