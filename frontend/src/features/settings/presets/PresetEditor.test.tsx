import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { AppConfig, Preset, RadioConfig } from "../../../lib/transport";
import { appStore } from "../../../stores/appStore";
import { defaultConfig } from "../../../stores/defaultConfig";
import { deferred, installTransport, settle } from "../../../testing/fakeTransport";
import SettingsPage from "../SettingsPage";
import { PresetEditor } from "./PresetEditor";

const channels = [
  { id: "d1", name: "下り", freq_hz: 158125000, direction: "down", kind: "data", group: "A", pair: "u1" },
  { id: "v1", name: "音声", freq_hz: 157875000, direction: "down", kind: "voice", group: "A" },
  { id: "u1", name: "", freq_hz: 158375000, direction: "up", kind: "data", group: "A", pair: "d1" },
];
const standard: Preset = { id: "sample-plan", origin: "standard", label: "サンプル", center_hz: 158000000, tables: "orv-std", channels };
const mine: Preset = { ...standard, id: "mine", origin: "user", label: "自分の" };

const radio = (presetId: string | null, monitored: string[]): RadioConfig => ({
  id: "r1",
  label: "下り",
  device: { type: "cu8", path: "/rec.cu8" },
  center_hz: 158000000,
  sample_rate: 2048000,
  ppm: 0,
  gain: { type: "none" },
  preset: presetId,
  monitored,
});

function settingsWith(presets: Preset[], r: RadioConfig) {
  appStore.getState().setPresets(presets);
  appStore.getState().setConfig(structuredClone({ ...defaultConfig, radios: [r] }) as AppConfig);
  appStore.getState().setScreen("settings");
  render(<SettingsPage />);
}

const dialog = () => screen.getByRole("dialog");
const rowsOf = () => within(dialog()).getAllByRole("textbox", { name: "名前" }).map((el) => el.closest("tr")!);

describe("the preset row of a receiver card", () => {
  it("offers edit, export and delete for user presets only", () => {
    installTransport();
    settingsWith([standard, mine], radio("sample-plan", []));
    expect(screen.getByRole("button", { name: "複製…" })).toBeEnabled();
    for (const name of ["編集…", "書き出す…", "プリセットを削除"]) expect(screen.queryByRole("button", { name })).toBeNull();
    fireEvent.change(screen.getByRole("combobox", { name: "プリセット" }), { target: { value: "mine" } });
    for (const name of ["編集…", "書き出す…", "プリセットを削除"]) expect(screen.getByRole("button", { name })).toBeInTheDocument();
    expect(screen.getByLabelText("プリセットのファイル")).toHaveAttribute("accept", ".toml");
  });

  it("a new preset starts empty on the card's centre with the default tables", () => {
    installTransport();
    settingsWith([standard], radio(null, []));
    expect(screen.getByRole("button", { name: "複製…" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "新規…" }));
    const d = screen.getByRole("dialog", { name: "プリセットを作成" });
    expect(within(d).getByRole("textbox", { name: "表示名" })).toHaveValue("");
    expect(within(d).getByRole("textbox", { name: "中心周波数" })).toHaveValue("158");
    expect(within(d).getByRole("textbox", { name: "対応表の接頭辞" })).toHaveValue("orv-std");
    expect(within(d).getByText("波がありません。「＋ 波を追加」から足してください。")).toBeInTheDocument();
    fireEvent.click(within(d).getByRole("button", { name: "＋ 波を追加" }));
    expect(within(d).getByRole("combobox", { name: "種別" })).toHaveValue("data");
    expect(within(d).getByRole("combobox", { name: "向き" })).toHaveValue("down");
    expect(within(d).getByText("既定の窓幅（1.024 Msps）では監視できません")).toBeInTheDocument();
    fireEvent.click(within(d).getByRole("button", { name: "キャンセル" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("duplicating a standard preset creates a user preset and applies it to the card", async () => {
    const copy: Preset = { ...standard, id: "user-copy", origin: "user", label: "サンプル のコピー" };
    const { t } = installTransport({ savePreset: async () => ({ id: "user-copy", presets: [standard, copy], skipped: [] }) });
    settingsWith([standard], radio("sample-plan", ["d1"]));
    fireEvent.click(screen.getByRole("button", { name: "複製…" }));
    expect(within(screen.getByRole("dialog", { name: "プリセットを作成" })).getByRole("textbox", { name: "表示名" })).toHaveValue("サンプル のコピー");
    fireEvent.click(within(dialog()).getByRole("button", { name: "保存" }));
    await act(settle);
    expect(t.savePreset).toHaveBeenCalledWith(null, expect.objectContaining({ label: "サンプル のコピー", center_hz: 158000000, tables: "orv-std" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("combobox", { name: "プリセット" })).toHaveValue("user-copy");
    expect(appStore.getState().settingsDirty).toBe(true);
    expect(screen.getByRole("button", { name: "編集…" })).toBeInTheDocument();
  });

  it("a frequency change saves a new id and the committed receiver keeps monitoring it", async () => {
    type Sent = { channels: { id: string; freq_hz: number; pair: string | null }[] };
  const saved: { body?: Sent } = {};
    const { t } = installTransport({
      saveConfig: async () => {},
      savePreset: async (_id: string | null, body: unknown) => {
        saved.body = body as Sent;
        return { id: "mine", presets: [{ ...mine, channels: saved.body.channels }], skipped: [] };
      },
    });
    settingsWith([mine], radio("mine", ["d1", "v1"]));
    fireEvent.click(screen.getByRole("button", { name: "編集…" }));
    const d = screen.getByRole("dialog", { name: "プリセットを編集" });
    fireEvent.change(within(rowsOf()[1]).getByRole("textbox", { name: "名前" }), { target: { value: "音声 改" } });
    fireEvent.change(within(rowsOf()[0]).getByRole("textbox", { name: "周波数" }), { target: { value: "158.15" } });
    // The pair list names the row without a name as such.
    expect(within(within(rowsOf()[0]).getByRole("combobox", { name: "対" })).getByRole("option", { name: "（名前なし）" })).toBeInTheDocument();
    fireEvent.click(within(d).getByRole("button", { name: "保存" }));
    await act(settle);
    expect(t.savePreset).toHaveBeenCalledWith("mine", expect.anything());
    const [first, second, third] = saved.body!.channels;
    expect(first.id).toMatch(/^c[a-z0-9]{8}$/);
    expect(first.freq_hz).toBe(158150000);
    expect(second.id).toBe("v1");
    expect(third.pair).toBe(first.id);
    const committed = appStore.getState().config;
    expect(committed.radios[0].monitored).toEqual([first.id, "v1"]);
    expect(t.saveConfig).toHaveBeenCalledWith(committed);
  });

  it("Escape in the editor only takes the focus off a field", () => {
    installTransport();
    settingsWith([mine], radio("mine", []));
    fireEvent.click(screen.getByRole("button", { name: "編集…" }));
    const name = within(dialog()).getByRole("textbox", { name: "表示名" });
    name.focus();
    fireEvent.keyDown(name, { key: "Escape" });
    expect(name).not.toHaveFocus();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(appStore.getState().screen).toBe("settings");
  });
});

describe("saving from the editor", () => {
  const open = (savePreset: (id: string | null, body: unknown) => Promise<never>, onSaved = vi.fn()) => {
    const h = installTransport({ savePreset });
    render(<PresetEditor initial={{ label: "東京", center_hz: 158000000, tables: "", channels }} id="mine" onSaved={onSaved} onClose={() => {}} />);
    return h;
  };

  it.each([
    ["0", 0],
    ["-5", 0],
    ["200000", 100_000_000_001],
  ])("a centre typed as %s MHz is sent as %d and the server's messages stand over the table", async (typed, sent) => {
    const { t } = open(() => Promise.reject([{ channel: null, message: "center_hz は正の整数にしてください" }]));
    fireEvent.change(screen.getByRole("textbox", { name: "中心周波数" }), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await act(settle);
    expect(t.savePreset).toHaveBeenCalledWith("mine", expect.objectContaining({ center_hz: sent, label: "東京", tables: "" }));
    expect(within(screen.getByRole("list", { name: "プリセットのエラー" })).getByText("center_hz は正の整数にしてください")).toBeInTheDocument();
    // The dialog and its edits survive.
    expect(screen.getByRole("textbox", { name: "中心周波数" })).toHaveValue(typed);
    expect(screen.getByRole("button", { name: "保存" })).toBeEnabled();
  });

  it("an error of row 2 stands under the third row until a row is removed", async () => {
    open(() => Promise.reject([{ channel: 2, message: "name が空です" }]));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await act(settle);
    const third = rowsOf()[2];
    expect(third.nextElementSibling).toHaveTextContent("name が空です");
    expect(rowsOf()[1].nextElementSibling).toBe(third);
    fireEvent.click(within(rowsOf()[1]).getByRole("button", { name: "この波を削除" }));
    expect(screen.queryByText("name が空です")).toBeNull();
    expect(rowsOf()).toHaveLength(2);
  });

  it("removing a row clears the pairs to it", () => {
    open(() => Promise.reject([]));
    expect(within(rowsOf()[2]).getByRole("combobox", { name: "対" })).toHaveValue("d1");
    fireEvent.click(within(rowsOf()[0]).getByRole("button", { name: "この波を削除" }));
    expect(within(rowsOf()[1]).getByRole("combobox", { name: "対" })).toHaveValue("");
  });

  it("any other failure becomes one error of the whole preset; 保存 is disabled while saving", async () => {
    const answer = deferred<never>();
    open(() => answer.promise);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(screen.getByRole("button", { name: "保存" })).toBeDisabled();
    answer.reject(new Error("サーバーに接続できません"));
    await act(settle);
    expect(screen.getByRole("list", { name: "プリセットのエラー" })).toHaveTextContent("サーバーに接続できません");
  });
});
