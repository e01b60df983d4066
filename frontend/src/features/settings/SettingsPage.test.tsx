import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AppConfig, DragDropEvent, RadioConfig } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { installTransport, settle } from "../../testing/fakeTransport";
import SettingsPage from "./SettingsPage";

const radio = (id: string, label: string): RadioConfig => ({
  id,
  label,
  device: { type: "cu8", path: "/rec.cu8" },
  center_hz: 158000000,
  sample_rate: 2048000,
  ppm: 0,
  gain: { type: "none" },
  preset: null,
  monitored: [],
});

function committed(radios: RadioConfig[]): AppConfig {
  const c = structuredClone({ ...defaultConfig, radios }) as AppConfig;
  appStore.getState().setConfig(c);
  appStore.getState().setScreen("settings");
  return c;
}

const commitButton = () => screen.getByRole("button", { name: /^確定して/ });
const escape = (target: Element = document.body, init: KeyboardEventInit = {}) =>
  fireEvent.keyDown(target, { key: "Escape", ...init });

function rename(label: string, index = 0) {
  fireEvent.change(screen.getAllByRole("textbox", { name: "ラベル" })[index], { target: { value: label } });
}

describe("working copy and the parked change", () => {
  it("mirrors dirty into the store and follows the committed configuration while clean", () => {
    installTransport();
    committed([radio("r1", "A")]);
    render(<SettingsPage />);
    act(() => appStore.getState().setConfig(structuredClone({ ...appStore.getState().config, radios: [radio("r1", "B")] })));
    expect(screen.getByRole("textbox", { name: "ラベル" })).toHaveValue("B");
    expect(appStore.getState().settingsDirty).toBe(false);
    rename("C");
    expect(appStore.getState().settingsDirty).toBe(true);
    act(() => appStore.getState().setConfig(structuredClone({ ...appStore.getState().config, radios: [radio("r1", "D")] })));
    expect(screen.getByRole("textbox", { name: "ラベル" })).toHaveValue("C");
  });

  it.each<[string, (c: AppConfig) => AppConfig, boolean]>([
    ["equal to the working copy", (c) => ({ ...structuredClone(c), radios: [radio("r1", "編集後")] }), false],
    ["equal to the committed one", (c) => structuredClone(c), false],
    ["different from both", (c) => ({ ...structuredClone(c), radios: [radio("r1", "よそ")] }), true],
  ])("a parked configuration %s: notice %s", (_, make, shown) => {
    installTransport();
    const c = committed([radio("r1", "元")]);
    render(<SettingsPage />);
    rename("編集後");
    act(() => appStore.getState().setExternalConfig(make(c)));
    expect(screen.queryByText("ほかの画面で設定が変わりました") !== null).toBe(shown);
  });

  it("読み直す takes the parked configuration as committed and as the working copy", () => {
    installTransport();
    const c = committed([radio("r1", "元")]);
    render(<SettingsPage />);
    rename("編集後");
    const ext = { ...structuredClone(c), radios: [radio("r1", "よそ")] };
    act(() => appStore.getState().setExternalConfig(ext));
    expect(screen.getByRole("alert")).toHaveTextContent("押すと、編集中の内容は捨てられます");
    fireEvent.click(screen.getByRole("button", { name: "読み直す" }));
    const s = appStore.getState();
    expect(s.config).toBe(ext);
    expect(s.externalConfig).toBeNull();
    expect(s.settingsDirty).toBe(false);
    expect(screen.getByRole("textbox", { name: "ラベル" })).toHaveValue("よそ");
  });

  it("a change parked when the page goes away becomes this store's committed configuration", () => {
    installTransport();
    const c = committed([radio("r1", "元")]);
    const { unmount } = render(<SettingsPage />);
    rename("編集後");
    const ext = { ...structuredClone(c), radios: [radio("r1", "よそ")] };
    act(() => appStore.getState().setExternalConfig(ext));
    unmount();
    const s = appStore.getState();
    expect(s.config).toBe(ext);
    expect(s.externalConfig).toBeNull();
    expect(s.settingsDirty).toBe(false);
  });
});

describe("commit", () => {
  it("sends the working copy, commits it and closes the screen", async () => {
    const h = installTransport();
    committed([radio("r1", "元")]);
    render(<SettingsPage />);
    rename("新");
    fireEvent.click(commitButton());
    await act(settle);
    const sent = (h.t.applyConfig as unknown as { mock: { calls: AppConfig[][] } }).mock.calls[0][0];
    expect(sent.radios[0].label).toBe("新");
    expect(appStore.getState().config).toBe(sent);
    expect(appStore.getState().screen).toBe("main");
  });

  it("shows coded errors on their card and the rest in the global list, and stays dirty", async () => {
    installTransport({
      applyConfig: async () =>
        Promise.reject([
          { code: "bad_rtl_tcp_address", radio: "r2", message: "無線機 r2: rtl_tcp のアドレスが正しくない" },
          { code: "bad_tcp_sink_address", message: "TCP の送り先が正しくない" },
        ]),
    });
    committed([radio("r1", "一"), radio("r2", "二")]);
    render(<SettingsPage />);
    rename("二'", 1);
    fireEvent.click(commitButton());
    await act(settle);
    const card = document.querySelector('[data-radio-id="r2"]') as HTMLElement;
    expect(within(card).getByText("無線機 r2: rtl_tcp のアドレスが正しくない").closest("ul")).toHaveClass("text-red-400");
    expect(within(document.querySelector('[data-radio-id="r1"]') as HTMLElement).queryByText(/アドレス/)).toBeNull();
    expect(screen.getByRole("list", { name: "設定のエラー" })).toHaveTextContent("TCP の送り先が正しくない");
    expect(appStore.getState().settingsDirty).toBe(true);
    expect(appStore.getState().screen).toBe("settings");
    expect(commitButton()).toBeEnabled();
  });

  it("shows a plain-message failure once in the global list", async () => {
    installTransport({ applyConfig: async () => Promise.reject("エンジン操作のタスクが panic した") });
    committed([radio("r1", "一")]);
    render(<SettingsPage />);
    fireEvent.click(commitButton());
    await act(settle);
    expect(screen.getAllByText("エンジン操作のタスクが panic した")).toHaveLength(1);
    expect(within(screen.getByRole("list", { name: "設定のエラー" })).getAllByRole("listitem")).toHaveLength(1);
  });

  it("is disabled without a receiver and before the configuration was loaded", () => {
    installTransport();
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "＋ 無線機を追加" }));
    // Nothing was read yet: committing would write the defaults over the user's file.
    expect(commitButton()).toBeDisabled();
    act(() => {
      committed([]);
    });
    expect(commitButton()).toBeEnabled();
    fireEvent.click(screen.getAllByRole("button", { name: "削除" })[0]);
    expect(commitButton()).toBeDisabled();
    expect(screen.getByText("無線機がありません。「＋ 無線機を追加」から始めてください。")).toBeInTheDocument();
  });

  it("reads 確定して反映 while a receiver runs", () => {
    installTransport();
    committed([radio("r1", "一")]);
    render(<SettingsPage />);
    expect(commitButton()).toHaveTextContent("確定して開始 →");
    act(() => appStore.getState().initStatuses([{ radio_id: "r1", state: { state: "reconnecting" } }]));
    expect(commitButton()).toHaveTextContent("確定して反映 →");
  });
});

describe("closing", () => {
  it("on the very first start neither キャンセル nor Escape closes", () => {
    installTransport();
    committed([]);
    render(<SettingsPage />);
    expect(screen.queryByRole("button", { name: "キャンセル" })).toBeNull();
    escape();
    expect(appStore.getState().screen).toBe("settings");
  });

  it("Escape in a text field only blurs it; a second Escape closes a clean page", () => {
    installTransport();
    committed([radio("r1", "一")]);
    render(<SettingsPage />);
    const box = screen.getByRole("textbox", { name: "ラベル" });
    box.focus();
    escape(box);
    expect(document.activeElement).not.toBe(box);
    expect(appStore.getState().screen).toBe("settings");
    escape();
    expect(appStore.getState().screen).toBe("main");
  });

  it.each<[string, KeyboardEventInit]>([
    ["with Shift", { shiftKey: true }],
    ["with Ctrl", { ctrlKey: true }],
    ["repeated", { repeat: true }],
    ["while composing", { isComposing: true }],
  ])("Escape %s is ignored", (_, init) => {
    installTransport();
    committed([radio("r1", "一")]);
    render(<SettingsPage />);
    escape(document.body, init);
    expect(appStore.getState().screen).toBe("settings");
  });

  it("Escape leaves a dirty page or one with an open pop-up alone; キャンセル drops the edits", () => {
    installTransport();
    const c = committed([radio("r1", "一")]);
    render(<SettingsPage />);
    const pop = document.createElement("div");
    pop.setAttribute("role", "tooltip");
    document.body.append(pop);
    escape();
    expect(appStore.getState().screen).toBe("settings");
    pop.remove();
    rename("二");
    escape();
    expect(appStore.getState().screen).toBe("settings");
    fireEvent.click(screen.getByRole("button", { name: "キャンセル" }));
    expect(appStore.getState().screen).toBe("main");
    expect(appStore.getState().config).toBe(c);
  });

  it("on the desktop asks the shell and toasts a refusal", async () => {
    const h = installTransport({ closeSettings: async () => Promise.reject(new Error("no window")) });
    h.t.native = true;
    committed([radio("r1", "一")]);
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "キャンセル" }));
    await act(settle);
    expect(h.t.closeSettings).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "ウィンドウを閉じられませんでした: no window" })).toBeInTheDocument();
  });
});

describe("devices and receivers", () => {
  it("rescans, shows enumeration errors, and keeps the list when a rescan fails", async () => {
    let fail = false;
    installTransport({
      listDevices: async () => {
        if (fail) throw new Error("x");
        return { devices: [{ driver: "hackrf", serial: "H1", label: "HackRF H1", unique: true }], errors: ["airspy: dlopen failed: x", "soapy: y"] };
      },
    });
    committed([]);
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "デバイス再検出" }));
    await act(settle);
    expect(screen.getByText("列挙エラー: airspy: dlopen failed: x / soapy: y")).toBeInTheDocument();
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "デバイス再検出" }));
    await act(settle);
    expect(appStore.getState().devices.devices).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "＋ 無線機を追加" }));
    expect(screen.getByRole("combobox", { name: "デバイス" })).toHaveValue("0/hackrf:H1");
    expect(screen.getByRole("textbox", { name: "ラベル" })).toHaveValue("下り");
    expect(appStore.getState().settingsDirty).toBe(true);
  });

  it.each([
    ["one receiver", ["r1"], "r1"],
    ["two receivers", ["r1", "r2"], null],
  ])("a file dropped outside any card with %s", async (_, ids, target) => {
    let drag: ((e: DragDropEvent) => void) | null = null;
    const h = installTransport({
      onDragDrop: async (cb: (e: DragDropEvent) => void) => {
        drag = cb;
        return () => {};
      },
    });
    h.t.native = true;
    committed(ids.map((id) => ({ ...radio(id, id), device: { type: "rtl_sdr", serial: id }, gain: { type: "rtl_sdr", gain: { mode: "auto" }, bias_t: false, direct_sampling: false }, gain_auto: true })));
    render(<SettingsPage />);
    await act(settle);
    act(() => drag!({ type: "over", position: { x: 1, y: 1 }, paths: [] }));
    const card = document.querySelector('[data-radio-id="r1"]') as HTMLElement;
    expect(card.className.includes("border-sky-400")).toBe(target !== null);
    act(() => drag!({ type: "drop", position: { x: 1, y: 1 }, paths: ["/x/any.name", "/x/second"] }));
    expect(card.className.includes("border-sky-400")).toBe(false);
    expect(appStore.getState().settingsDirty).toBe(target !== null);
    const path = screen.queryByRole("textbox", { name: "cu8 ファイル" });
    if (target) expect(path).toHaveValue("/x/any.name");
    else expect(path).toBeNull();
  });

  it("a file dropped on a card goes to that card", async () => {
    let drag: ((e: DragDropEvent) => void) | null = null;
    const h = installTransport({
      onDragDrop: async (cb: (e: DragDropEvent) => void) => {
        drag = cb;
        return () => {};
      },
    });
    h.t.native = true;
    committed([radio("r1", "一"), radio("r2", "二")]);
    render(<SettingsPage />);
    await act(settle);
    const card2 = document.querySelector('[data-radio-id="r2"]') as HTMLElement;
    const inner = within(card2).getByRole("textbox", { name: "ラベル" });
    const seen: number[][] = [];
    Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
    document.elementFromPoint = (x: number, y: number) => {
      seen.push([x, y]);
      return inner;
    };
    try {
      act(() => drag!({ type: "drop", position: { x: 40, y: 60 }, paths: ["/d/b.cu8"] }));
    } finally {
      delete (document as { elementFromPoint?: unknown }).elementFromPoint;
      delete (window as { devicePixelRatio?: unknown }).devicePixelRatio;
    }
    expect(seen).toEqual([[20, 30]]);
    expect(within(card2).getByRole("textbox", { name: "cu8 ファイル" })).toHaveValue("/d/b.cu8");
    expect(within(document.querySelector('[data-radio-id="r1"]') as HTMLElement).getByRole("textbox", { name: "cu8 ファイル" })).toHaveValue("/rec.cu8");
  });
});
