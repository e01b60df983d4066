import { describe, expect, it, vi } from "vitest";
import type { AppConfig, Preset, PresetList, RadioConfig } from "../../../lib/transport";
import { appStore } from "../../../stores/appStore";
import { defaultConfig } from "../../../stores/defaultConfig";
import { presetsLosingChannels } from "../../../stores/presetMaintenance";
import { deferred, installTransport } from "../../../testing/fakeTransport";
import { adoptNewPreset, deleteUserPreset, exportUserPreset, importFromText, lostChannelsText, reconcilePresets, type WorkingCopy } from "./presetFlow";

const preset = (id: string, ids: string[], origin = "user"): Preset => ({
  id,
  origin,
  label: `${id} の表示名`,
  center_hz: 158000000,
  channels: ids.map((c, i) => ({ id: c, freq_hz: 158000000 + 100000 * (i + 1) })),
});
const list = (...presets: Preset[]): PresetList => ({ presets, skipped: [] });
const radio = (id: string, presetId: string | null, monitored: string[], label = ""): RadioConfig => ({
  id,
  label,
  preset: presetId,
  center_hz: 158000000,
  sample_rate: 2048000,
  monitored,
});
const configOf = (...radios: RadioConfig[]) => ({ ...defaultConfig, radios }) as AppConfig;

// The page's working copy, recording whether each change counted as an edit.
function working(start: AppConfig) {
  const w = { config: start, edits: [] as boolean[] };
  const copy: WorkingCopy = {
    get: () => w.config,
    set: (next, edit) => {
      w.config = next;
      w.edits.push(edit);
    },
  };
  return { w, copy };
}

const texts = () => appStore.getState().toasts.map((t) => t.text);

describe("presets and both configurations after a change", () => {
  it("a renamed channel stays monitored under its new id, committed and working alike", async () => {
    const { t } = installTransport({ saveConfig: async () => {} });
    appStore.getState().setConfig(configOf(radio("r1", "mine", ["d1", "v1"]), radio("r2", "std", ["s1"])));
    const { w, copy } = working(configOf(radio("r1", "mine", ["d1", "v1"], "編集中")));
    reconcilePresets(list(preset("mine", ["cnew00001", "v1"]), preset("std", ["s1"], "standard")), copy, {
      renames: { preset: "mine", ids: { d1: "cnew00001" } },
    });
    const committed = appStore.getState().config;
    expect(committed.radios.map((r) => r.monitored)).toEqual([["cnew00001", "v1"], ["s1"]]);
    expect(t.saveConfig).toHaveBeenCalledWith(committed);
    expect(w.config.radios[0]).toMatchObject({ label: "編集中", monitored: ["cnew00001", "v1"] });
    // Not the user's edit: the dirty flag stays as it was.
    expect(w.edits).toEqual([false]);
    expect(texts()).toEqual([]);
  });

  it("a removed monitored channel leaves the lists with one toast per preset, and save failures are toasted", async () => {
    const failed = deferred<void>();
    installTransport({ saveConfig: () => failed.promise });
    appStore.getState().setConfig(configOf(radio("r1", "mine", ["d1", "v1"]), radio("r2", "mine", ["v1"])));
    const { w, copy } = working(configOf(radio("r1", "mine", ["d1", "v1"]), radio("r2", "mine", ["v1"])));
    reconcilePresets(list(preset("mine", ["d1"])), copy);
    expect(appStore.getState().config.radios.map((r) => r.monitored)).toEqual([["d1"], []]);
    expect(w.config.radios.map((r) => r.monitored)).toEqual([["d1"], []]);
    expect(texts()).toEqual([lostChannelsText("mine の表示名")]);
    failed.reject("書けません");
    await expect.poll(texts).toEqual([lostChannelsText("mine の表示名"), "設定の保存に失敗: 書けません"]);
  });

  it("names each preset once, and sends no configuration when nothing changed", () => {
    const cfg = configOf(radio("r1", "mine", ["d1", "gone"]), radio("r2", "mine", ["gone2"]), radio("r3", "std", ["s1"]));
    expect(presetsLosingChannels(cfg, [preset("mine", ["d1"]), preset("std", ["s1"])])).toEqual(["mine"]);

    const { t } = installTransport({ saveConfig: async () => {} });
    const committed = configOf(radio("r1", "mine", ["d1"]));
    appStore.getState().setConfig(committed);
    const { w, copy } = working(committed);
    reconcilePresets(list(preset("mine", ["d1", "d2"])), copy, { renames: { preset: "mine", ids: { d2: "c2" } } });
    expect(appStore.getState().config).toBe(committed);
    expect(t.saveConfig).not.toHaveBeenCalled();
    expect(w.edits).toEqual([]);
  });

  it("a new preset is applied to the card that made it, as an edit", () => {
    const { t } = installTransport({ saveConfig: async () => {} });
    appStore.getState().setConfig(configOf(radio("r1", "std", ["s1"])));
    const { w, copy } = working(configOf(radio("r1", "std", ["s1"]), radio("r2", null, [])));
    adoptNewPreset({ ...list(preset("std", ["s1"], "standard"), preset("user-copy", ["s1", "s2"])), id: "user-copy" }, "r1", copy);
    expect(w.config.radios[0]).toMatchObject({ preset: "user-copy", monitored: ["s1", "s2"] });
    expect(w.config.radios[1].preset).toBeNull();
    expect(w.edits).toEqual([true]);
    expect(t.saveConfig).not.toHaveBeenCalled();
  });
});

describe("deleting a user preset", () => {
  const mine = { id: "mine", label: "自分の" };

  it.each([
    [
      "another receiver of the working copy uses it",
      configOf(),
      configOf(radio("r1", "mine", []), radio("r2", "mine", [], "上り"), radio("r3", "mine", [])),
      "無線機「上り、r3」が使っているので削除できません",
    ],
    [
      "the committed configuration uses it",
      configOf(radio("r1", "mine", [], "下り")),
      configOf(radio("r1", "mine", [])),
      "確定済みの設定で、無線機「下り」がこのプリセットを使っています。別のプリセットに変えて確定してから削除してください。",
    ],
  ])("is refused before any question when %s", async (_, committed, work, text) => {
    const { t } = installTransport({ confirmDialog: async () => true, deletePreset: async () => list() });
    appStore.getState().setConfig(committed);
    await deleteUserPreset("r1", mine, working(work).copy);
    expect(texts()).toEqual([text]);
    expect(t.confirmDialog).not.toHaveBeenCalled();
    expect(t.deletePreset).not.toHaveBeenCalled();
  });

  it("asks, and on yes deletes and detaches the card's receiver as an edit", async () => {
    const { t } = installTransport({ confirmDialog: async () => true, deletePreset: async () => list(preset("std", [], "standard")) });
    appStore.getState().setConfig(configOf(radio("r1", "std", [])));
    const { w, copy } = working(configOf(radio("r1", "mine", ["d1"])));
    await deleteUserPreset("r1", mine, copy);
    expect(t.confirmDialog).toHaveBeenCalledWith("自分用プリセット「自分の」を削除しますか？", "プリセットの削除");
    expect(t.deletePreset).toHaveBeenCalledWith("mine");
    expect(w.config.radios[0]).toMatchObject({ preset: null, monitored: [] });
    expect(w.edits).toEqual([true]);
    expect(appStore.getState().presets.map((p) => p.id)).toEqual(["std"]);
  });

  it("no stops; a refusal is toasted and changes nothing", async () => {
    const { t } = installTransport({ confirmDialog: async () => false, deletePreset: async () => list() });
    appStore.getState().setConfig(configOf());
    await deleteUserPreset("r1", mine, working(configOf(radio("r1", "mine", []))).copy);
    expect(t.deletePreset).not.toHaveBeenCalled();
    installTransport({ confirmDialog: async () => true, deletePreset: () => Promise.reject("標準プリセットは変更できません") });
    const { w, copy } = working(configOf(radio("r1", "mine", [])));
    await deleteUserPreset("r1", mine, copy);
    expect(texts()).toEqual(["プリセットを削除できませんでした: 標準プリセットは変更できません"]);
    expect(w.edits).toEqual([]);
  });
});

describe("importing", () => {
  const imported = { ...list(preset("myplan", ["a1"])), id: "myplan" };

  it("an existing id asks once; no changes nothing and toasts nothing", async () => {
    const { t } = installTransport({ confirmDialog: async () => false, importPresetText: () => Promise.reject({ code: "exists", id: "myplan" }) });
    appStore.getState().setConfig(configOf(radio("r1", null, [])));
    const before = appStore.getState();
    const { w, copy } = working(configOf(radio("r1", null, [])));
    await importFromText("My Plan.toml", "format = 1", "r1", copy);
    expect(t.confirmDialog).toHaveBeenCalledTimes(1);
    expect(t.confirmDialog).toHaveBeenCalledWith("同じ ID の自分用プリセット（myplan）があります。上書きしますか？", "プリセットの読み込み");
    expect(t.importPresetText).toHaveBeenCalledTimes(1);
    expect(appStore.getState().config).toBe(before.config);
    expect(appStore.getState().presets).toBe(before.presets);
    expect(texts()).toEqual([]);
    expect(w.edits).toEqual([]);
  });

  it("yes repeats the same import with overwrite and applies the preset to the card", async () => {
    const { t } = installTransport({
      confirmDialog: async () => true,
      importPresetText: async (_f: string, _t: string, overwrite: boolean) => {
        if (!overwrite) throw { code: "exists", id: "myplan" };
        return imported;
      },
    });
    const { w, copy } = working(configOf(radio("r1", null, [])));
    await importFromText("My Plan.toml", "format = 1", "r1", copy);
    expect(t.importPresetText).toHaveBeenNthCalledWith(2, "My Plan.toml", "format = 1", true);
    expect(w.config.radios[0]).toMatchObject({ preset: "myplan", monitored: ["a1"] });
    expect(w.edits).toEqual([true]);
  });

  it("any other refusal is toasted with its message", async () => {
    installTransport({ importPresetText: () => Promise.reject({ code: "invalid", message: "label が空です" }) });
    await importFromText("x.toml", "", "r1", working(configOf()).copy);
    expect(texts()).toEqual(["プリセットを読み込めませんでした: label が空です"]);
  });
});

describe("exporting", () => {
  it("a browser offers the server's text as a download named by its file name, typed application/toml", async () => {
    const blobs: Blob[] = [];
    const clicked: HTMLAnchorElement[] = [];
    vi.stubGlobal("URL", { ...URL, createObjectURL: (b: Blob) => (blobs.push(b), "blob:x"), revokeObjectURL: () => {} });
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
    });
    try {
      const { t } = installTransport({ exportPresetText: async () => ({ fileName: "myplan.toml", text: 'label = "東京"\n' }) });
      await exportUserPreset("myplan");
      expect(t.exportPresetText).toHaveBeenCalledWith("myplan");
      expect(blobs[0].type).toBe("application/toml");
      const text = await new Promise<string>((resolve) => {
        const r = new FileReader();
        r.onload = () => resolve(String(r.result));
        r.readAsText(blobs[0]);
      });
      expect(text).toBe('label = "東京"\n');
      expect(clicked.map((a) => [a.download, a.href])).toEqual([["myplan.toml", "blob:x"]]);
    } finally {
      click.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("the desktop asks its own side, and a failure is toasted", async () => {
    const { t } = installTransport({ native: true, exportPreset: () => Promise.reject("書けません") });
    await exportUserPreset("myplan");
    expect(t.exportPreset).toHaveBeenCalledWith("myplan");
    expect(texts()).toEqual(["プリセットを書き出せませんでした: 書けません"]);
  });
});
