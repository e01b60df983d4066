import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AudioEngine, createAudioOutput, type KeyValueStore } from "../../../lib/audio";
import { getTransport, type Transport } from "../../../lib/transport";
import { appStore } from "../../../stores/appStore";
import { fakeFactory } from "../../../testing/fakeAudio";
import { deferred, installTransport, settle } from "../../../testing/fakeTransport";
import type { UpdateState } from "../../../stores/updateReducer";
import { AudioOutputSection } from "./AudioOutputSection";
import { DiagnosticsSection } from "./DiagnosticsSection";
import { OssLicensesDialog, type NoticeList } from "./OssLicensesDialog";
import { ServicesSections, forgetServerInfoForTests } from "./ServicesSections";
import { VersionSection } from "./VersionSection";

const toasts = () => appStore.getState().toasts.map((t) => t.text);

describe("diagnostics section", () => {
  it.each<[string, Partial<Transport>, string, string | null, string[]]>([
    ["a saved report", { diagnosticReportSave: async () => "/home/u/診断.zip" }, "診断レポートを保存…", "保存しました: /home/u/診断.zip", []],
    ["a cancelled save", { diagnosticReportSave: async () => null }, "診断レポートを保存…", null, []],
    ["a failed save", { diagnosticReportSave: async () => Promise.reject("書けません") }, "診断レポートを保存…", null, ["診断レポートの保存に失敗: 書けません"]],
    ["a copied report", { diagnosticReportCopy: async () => {} }, "クリップボードにコピー", "コピーしました", []],
    ["a failed copy", { diagnosticReportCopy: async () => Promise.reject(new Error("使えません")) }, "クリップボードにコピー", null, ["診断レポートのコピーに失敗: 使えません"]],
  ])("%s", async (_name, over, button, line, toast) => {
    installTransport(over);
    render(<DiagnosticsSection />);
    expect(screen.getByText("不具合の調査用に、動作の記録を取り出せます。")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await act(settle);
    expect(screen.queryByRole("status")?.textContent ?? null).toBe(line);
    expect(toasts()).toEqual(toast);
  });

  it("runs one report at a time and clears the last result when the next starts", async () => {
    const save = deferred<string | null>();
    const { t } = installTransport({ diagnosticReportSave: () => save.promise, diagnosticReportCopy: async () => {} });
    render(<DiagnosticsSection />);
    fireEvent.click(screen.getByRole("button", { name: "クリップボードにコピー" }));
    await act(settle);
    expect(screen.getByRole("status")).toHaveTextContent("コピーしました");
    fireEvent.click(screen.getByRole("button", { name: "診断レポートを保存…" }));
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button", { name: "クリップボードにコピー" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "クリップボードにコピー" }));
    expect(t.diagnosticReportCopy).toHaveBeenCalledTimes(1);
    await act(async () => {
      save.resolve("/tmp/r.zip");
      await settle();
    });
    expect(screen.getByRole("status")).toHaveTextContent("保存しました: /tmp/r.zip");
  });
});

class MemoryStore implements KeyValueStore {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

// The real engine's device choice over the test's transport.
function realOutput() {
  const engine = new AudioEngine({ ctxFactory: fakeFactory().factory });
  return createAudioOutput({
    engine,
    transport: getTransport,
    storage: () => new MemoryStore(),
    clock: { now: () => 0, setTimeout: () => 0 },
    log: () => {},
  });
}

const speakers = { id: "hw:1", name: "USB スピーカー" };
const headset = { id: "hw:2", name: "ヘッドセット" };

describe("audio output section", () => {
  it("says devices cannot be chosen where the list is not supported or cannot be read", async () => {
    for (const audioOutputs of [async () => ({ supported: false, devices: [] }), async () => Promise.reject("なし")]) {
      installTransport({ audioOutputs });
      const { unmount } = render(<AudioOutputSection audio={realOutput()} />);
      await act(settle);
      expect(screen.getByText("この環境では出力デバイスを選べません。OS の既定のデバイスで再生します。")).toBeInTheDocument();
      expect(screen.queryByRole("combobox", { name: "出力デバイス" })).toBeNull();
      unmount();
    }
  });

  it("lists the devices, selects one through the engine, and marks a chosen device that is gone", async () => {
    let devices = [speakers, headset];
    const { t } = installTransport({ audioOutputs: async () => ({ supported: true, devices }), audioOutputSelect: async () => {} });
    const audio = realOutput();
    render(<AudioOutputSection audio={audio} />);
    await act(settle);
    const select = screen.getByRole("combobox", { name: "出力デバイス" });
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["OS の既定", "USB スピーカー", "ヘッドセット"]);
    fireEvent.change(select, { target: { value: "hw:2" } });
    await act(settle);
    expect(t.audioOutputSelect).toHaveBeenCalledWith("hw:2");
    expect(audio.outputDeviceState().selected).toEqual(headset);
    expect(select).toHaveValue("hw:2");

    devices = [speakers];
    fireEvent.click(screen.getByRole("button", { name: "再読み込み" }));
    await act(settle);
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["OS の既定", "USB スピーカー", "ヘッドセット（見つかりません）"]);
    expect(select).toHaveValue("hw:2");

    fireEvent.change(select, { target: { value: "" } });
    await act(settle);
    expect(t.audioOutputSelect).toHaveBeenLastCalledWith(null);
    expect(audio.outputDeviceState().selected).toBeNull();
  });

  it("disables the controls while a choice runs and tells of a failed one", async () => {
    const answer = deferred<void>();
    const { t } = installTransport({ audioOutputs: async () => ({ supported: true, devices: [speakers, headset] }), audioOutputSelect: () => answer.promise });
    render(<AudioOutputSection audio={realOutput()} />);
    await act(settle);
    const select = screen.getByRole("combobox", { name: "出力デバイス" });
    fireEvent.change(select, { target: { value: "hw:1" } });
    expect(select).toBeDisabled();
    expect(screen.getByRole("button", { name: "再読み込み" })).toBeDisabled();
    fireEvent.change(select, { target: { value: "hw:2" } });
    await act(async () => {
      answer.reject("出力デバイスが見つかりません");
      await settle();
    });
    expect(t.audioOutputSelect).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual(["出力デバイスの切り替えに失敗: 出力デバイスが見つかりません"]);
    expect(select).not.toBeDisabled();
  });

  it("shows the fallback and reconnects the chosen device with もう一度つなぐ", async () => {
    let fail = false;
    const { t } = installTransport({
      audioOutputs: async () => ({ supported: true, devices: [speakers] }),
      audioOutputSelect: async () => {
        if (fail) throw "音声の出力のスレッドが止まっています";
      },
    });
    const audio = realOutput();
    render(<AudioOutputSection audio={audio} />);
    await act(settle);
    fireEvent.change(screen.getByRole("combobox", { name: "出力デバイス" }), { target: { value: "hw:1" } });
    await act(settle);
    // A device that stops working falls back to the page's own playback.
    fail = true;
    await act(async () => {
      await audio.selectOutputDevice(speakers).catch(() => {});
      await settle();
    });
    expect(screen.getByText("OS の既定のデバイスで再生しています（音声の出力のスレッドが止まっています）")).toBeInTheDocument();
    fail = false;
    const listed = (t.audioOutputs as unknown as { mock: { calls: unknown[] } }).mock.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "もう一度つなぐ" }));
    await act(settle);
    expect((t.audioOutputs as unknown as { mock: { calls: unknown[] } }).mock.calls.length).toBe(listed + 1);
    expect(t.audioOutputSelect).toHaveBeenLastCalledWith("hw:1");
    expect(screen.queryByText(/OS の既定のデバイスで再生しています/)).toBeNull();
    expect(screen.queryByRole("button", { name: "もう一度つなぐ" })).toBeNull();
  });
});

const settingsOf = (s: Partial<{ beta: boolean; current_prerelease: boolean; configured: boolean }>) => async () => ({
  beta: false,
  current_prerelease: false,
  configured: true,
  ...s,
});

describe("version section", () => {
  it("shows the version, and for a build without an update endpoint no check and no beta choice", async () => {
    installTransport({ appVersion: async () => "1.4.0", updateSettings: async () => Promise.reject("x") });
    render(<VersionSection />);
    await act(settle);
    expect(screen.getByText("バージョン 1.4.0")).toBeInTheDocument();
    expect(screen.getByText("更新確認先が未設定のビルドです")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "更新を確認" })).toBeNull();
    expect(screen.queryByRole("checkbox", { name: /ベータ版も受け取る/ })).toBeNull();
  });

  it("waits with … for the version and checks by hand: 確認中… then 最新のバージョンです", async () => {
    const version = deferred<string>();
    const check = deferred<null>();
    installTransport({ appVersion: () => version.promise, updateSettings: settingsOf({}), updaterConfigured: async () => true, updateCheck: () => check.promise });
    render(<VersionSection />);
    await act(settle);
    expect(screen.getByText("バージョン …")).toBeInTheDocument();
    await act(async () => {
      version.resolve("1.4.0");
      await settle();
    });
    fireEvent.click(screen.getByRole("button", { name: "更新を確認" }));
    await act(settle);
    expect(screen.getByRole("button", { name: "確認中…" })).toBeDisabled();
    await act(async () => {
      check.resolve(null);
      await settle();
    });
    expect(screen.getByText("最新のバージョンです")).toBeInTheDocument();
  });

  it("saves the beta choice and checks again; a failure puts the old choice back", async () => {
    let refuse = false;
    const { t } = installTransport({
      updateSettings: settingsOf({}),
      setUpdateBeta: async () => {
        if (refuse) throw "update.json を書けません";
      },
      updaterConfigured: async () => true,
      updateCheck: async () => ({ version: "1.5.0-beta.1", notes: "", prerelease: true }),
    });
    render(<VersionSection />);
    await act(settle);
    const beta = screen.getByRole("checkbox", { name: /ベータ版も受け取る/ });
    expect(screen.getByText("（正式版の前の版が届きます。不具合を含むことがあります）")).toBeInTheDocument();
    fireEvent.click(beta);
    expect(beta).toBeChecked();
    await act(settle);
    expect(t.setUpdateBeta).toHaveBeenCalledWith(true);
    expect(t.updateCheck).toHaveBeenCalledWith("normal");
    expect((appStore.getState().update as UpdateState).kind).toBe("available");

    appStore.getState().setUpdate({ kind: "idle" });
    refuse = true;
    await act(settle);
    fireEvent.click(beta);
    await act(settle);
    expect(beta).toBeChecked();
    expect(toasts()).toEqual(["ベータ版の受け取りの設定を保存できません: update.json を書けません"]);
    expect(t.updateCheck).toHaveBeenCalledTimes(1);
  });

  it("goes back to the stable version only after the confirmation, as a rollback", async () => {
    const { t } = installTransport({
      appVersion: async () => "1.5.0-beta.1",
      updateSettings: settingsOf({ current_prerelease: true }),
      updateCheck: async (mode) => (mode === "stable" ? { version: "1.4.0", notes: "", prerelease: false } : null),
      updateInstall: () => new Promise<void>(() => {}),
    });
    render(<VersionSection />);
    await act(settle);
    expect(screen.getByText("バージョン 1.5.0-beta.1").textContent).toBe("バージョン 1.5.0-beta.1ベータ");
    fireEvent.click(screen.getByRole("button", { name: "正式版に戻す" }));
    await act(settle);
    const box = screen.getByRole("alertdialog");
    expect(box).toHaveTextContent("正式版 1.4.0 に戻します。受信を止めて再起動します。設定が初期値に戻ることがあります。");
    fireEvent.click(within(box).getByRole("button", { name: "キャンセル" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(t.stopAll).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "正式版に戻す" }));
    await act(settle);
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "戻す" }));
    await act(settle);
    expect(t.stopAll).toHaveBeenCalledOnce();
    expect(t.updateInstall).toHaveBeenCalledWith("stable", expect.any(Function));
    expect(screen.getByRole("button", { name: "正式版に戻す" })).toBeDisabled();
  });

  it.each<[string, Partial<Transport>, string | null, string[]]>([
    ["no stable version", { updateCheck: async () => null }, "戻せる正式版が見つかりません", []],
    ["a failed lookup", { updateCheck: async () => Promise.reject("接続できません") }, null, ["正式版の確認に失敗: 接続できません"]],
  ])("looking for the stable version: %s", async (_name, over, line, toast) => {
    installTransport({ updateSettings: settingsOf({ current_prerelease: true }), ...over });
    render(<VersionSection />);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "正式版に戻す" }));
    await act(settle);
    if (line) expect(screen.getByText(line)).toHaveClass("text-amber-400");
    expect(toasts()).toEqual(toast);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

const list: NoticeList = {
  target: "x86_64-linux-gnu",
  texts: ["MIT License\n\nCopyright (c) Meta", "Boost Software License - Version 1.0"],
  entries: [
    { kind: "npm", name: "react", version: "19.3.1", license: "MIT", url: "https://react.dev/", texts: [0] },
    { kind: "native", name: "Boost", version: "1.74.0", license: "BSL-1.0", url: "https://www.boost.org/", texts: [1], note: "ヘッダーのみ" },
    { kind: "vendored", name: "tinylib", version: "2.0", license: "MIT", url: "https://example.org/tiny", texts: [0], source_url: "https://example.org/tiny-src" },
    { kind: "native", name: "Boost", version: "1.83.0", license: "BSL-1.0", url: "", texts: [1] },
  ],
};

describe("open-source notices", () => {
  it.each<[string, () => Promise<NoticeList | null>, string]>([
    ["a build without the list", async () => null, "このビルドには一覧が含まれていません（開発ビルド）"],
    ["a failed load", async () => Promise.reject(new Error("chunk")), "一覧を読み込めませんでした"],
    ["a load that is still running", () => new Promise(() => {}), "読み込み中…"],
  ])("%s", async (_name, load, text) => {
    render(<OssLicensesDialog onClose={() => {}} load={load} />);
    await act(settle);
    expect(screen.getByRole("dialog", { name: "オープンソースライセンス" })).toHaveTextContent(text);
  });

  it("groups the entries, draws a licence text only while its row is open, and closes", async () => {
    const onClose = vi.fn();
    const load = vi.fn(async () => list);
    const { container } = render(<OssLicensesDialog onClose={onClose} load={load} />);
    await act(settle);
    const dialog = screen.getByRole("dialog", { name: "オープンソースライセンス" });
    expect(dialog).toHaveTextContent("このアプリは次のソフトウェアを含みます。行を開くと、著作権表示と許諾文の全文が出ます。");
    expect(screen.getByRole("heading", { name: "取り込んだソース（1）" })).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "依存しているソフトウェア（3）" })).toBeInTheDocument();
    // Two versions of one library are two rows.
    expect(screen.getAllByText("Boost")).toHaveLength(2);
    expect(screen.getByText("ヘッダーのみ")).toHaveClass("text-amber-400");
    expect(container.querySelector("[data-license-text]")).toBeNull();

    const row = screen.getByText("tinylib").closest("details")!;
    row.open = true;
    fireEvent(row, new Event("toggle"));
    expect(within(row).getByText("https://example.org/tiny")).toBeInTheDocument();
    expect(within(row).getByText("変更したソースの入手先: https://example.org/tiny-src")).toBeInTheDocument();
    expect([...row.querySelectorAll("[data-license-text]")].map((p) => p.textContent)).toEqual([list.texts[0]]);
    row.open = false;
    fireEvent(row, new Event("toggle"));
    expect(container.querySelector("[data-license-text]")).toBeNull();

    fireEvent.click(within(dialog).getByRole("button", { name: "閉じる" }));
    expect(onClose).toHaveBeenCalledOnce();
    expect(load).toHaveBeenCalledOnce();
  });

  it("leaves out an empty group", async () => {
    render(<OssLicensesDialog onClose={() => {}} load={async () => ({ ...list, entries: list.entries.filter((e) => e.kind !== "vendored") })} />);
    await act(settle);
    expect(screen.queryByRole("heading", { name: /取り込んだソース/ })).toBeNull();
  });
});

describe("services on the two sides", () => {
  afterEach(() => forgetServerInfoForTests());

  it("a browser shows only the audio output, says devices cannot be chosen and asks server_info once", async () => {
    const { t } = installTransport({ serverInfo: async () => ({ version: "1.4.0", mode: "desktop" }) });
    const { container, unmount } = render(<ServicesSections />);
    await act(settle);
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["音声の出力"]);
    expect(screen.getByText("この環境では出力デバイスを選べません。OS の既定のデバイスで再生します。")).toBeInTheDocument();
    expect(container).not.toHaveTextContent("サーバー");
    unmount();
    render(<ServicesSections />);
    await act(settle);
    expect(t.serverInfo).toHaveBeenCalledOnce();
  });

  it("a self-updating server would get its section", async () => {
    installTransport({ serverInfo: async () => ({ version: "2.0.0", mode: "headless" }) });
    render(<ServicesSections />);
    await act(settle);
    expect(screen.getByRole("heading", { name: "サーバーの更新" })).toBeInTheDocument();
  });

  it("the desktop shows every section and never asks server_info", async () => {
    const { t } = installTransport({
      native: true,
      webConsole: async () => ({ enabled: false, port: 35262, hosts: ["127.0.0.1"], url: null, error: null, auth_user: null }),
      audioOutputs: async () => ({ supported: true, devices: [] }),
      appVersion: async () => "1.4.0",
      updateSettings: settingsOf({ configured: false }),
    });
    render(<ServicesSections />);
    await act(settle);
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["ブラウザからの操作", "音声の出力", "診断", "バージョン"]);
    expect(t.serverInfo).not.toHaveBeenCalled();
  });
});
