// What a saved, imported or deleted preset does to the settings page's working copy and to the committed
// configuration, and the file operations of a receiver card's preset row.

import { errorText, getTransport, prefixedErrorText, SAVE_FAILED_PREFIX, type AppConfig, type PresetList } from "../../../lib/transport";
import { applyPreset } from "../../../lib/view";
import { appStore } from "../../../stores/appStore";
import { applyRenames, detachPreset, presetsLosingChannels, pruneMonitored, type Renames } from "../../../stores/presetMaintenance";

// The settings page's working copy as the preset operations read and change it.
export interface WorkingCopy {
  get(): AppConfig;
  // edit: the change is the user's own (the page becomes dirty); otherwise the dirty flag stays as it was.
  set(next: AppConfig, edit: boolean): void;
}

export interface PresetChange {
  change?: (work: AppConfig) => AppConfig;
  removedId?: string;
  renames?: Renames;
}

export const lostChannelsText = (label: string) => `プリセット「${label}」から無くなった波を、監視から外しました`;

// A question that cannot be put counts as no.
export function confirmDialog(text: string, title: string): Promise<boolean> {
  return getTransport()
    .confirmDialog(text, title)
    .catch((e) => {
      console.error("確認の画面を出せませんでした", e);
      return false;
    });
}

export function reconcilePresets(result: PresetList, working: WorkingCopy, { change, removedId, renames }: PresetChange = {}): void {
  const store = appStore.getState();
  const committed = store.config;
  const changed = change ? change(working.get()) : working.get();
  const losing = new Set([
    ...presetsLosingChannels(applyRenames(removedId ? detachPreset(committed, removedId) : committed, renames), result.presets),
    ...presetsLosingChannels(applyRenames(changed, renames), result.presets),
  ]);
  store.presetsChanged(result, removedId ?? null, renames ?? null);
  for (const p of result.presets) if (losing.has(p.id)) store.toast(lostChannelsText(p.label));
  const after = appStore.getState().config;
  if (after !== committed)
    getTransport()
      .saveConfig(after)
      .catch((e) => appStore.getState().toast(prefixedErrorText(SAVE_FAILED_PREFIX, e)));
  const next = pruneMonitored(applyRenames(changed, renames), result.presets);
  if (change || next !== working.get()) working.set(next, change !== undefined);
}

// A preset new to this card (created, duplicated or imported) becomes the card's preset.
export function adoptNewPreset(result: PresetList & { id: string }, radioId: string, working: WorkingCopy): void {
  const preset = result.presets.find((p) => p.id === result.id);
  const change = preset
    ? (w: AppConfig) => ({ ...w, radios: w.radios.map((r) => (r.id === radioId ? applyPreset(r, preset) : r)) })
    : undefined;
  reconcilePresets(result, working, { change });
}

const namesOf = (radios: AppConfig["radios"]) => radios.map((r) => r.label || r.id).join("、");

export async function deleteUserPreset(radioId: string, preset: { id: string; label: string }, working: WorkingCopy): Promise<void> {
  const store = appStore.getState();
  const others = working.get().radios.filter((r) => r.id !== radioId && r.preset === preset.id);
  if (others.length > 0) {
    store.toast(`無線機「${namesOf(others)}」が使っているので削除できません`);
    return;
  }
  const inCommitted = store.config.radios.filter((r) => r.preset === preset.id);
  if (inCommitted.length > 0) {
    store.toast(
      `確定済みの設定で、無線機「${namesOf(inCommitted)}」がこのプリセットを使っています。別のプリセットに変えて確定してから削除してください。`,
    );
    return;
  }
  if (!(await confirmDialog(`自分用プリセット「${preset.label}」を削除しますか？`, "プリセットの削除"))) return;
  let result: PresetList;
  try {
    result = await getTransport().deletePreset(preset.id);
  } catch (e) {
    appStore.getState().toast(`プリセットを削除できませんでした: ${errorText(e)}`);
    return;
  }
  reconcilePresets(result, working, { removedId: preset.id, change: (w) => detachPreset(w, preset.id) });
}

function isExists(e: unknown): e is { code: "exists"; id: string } {
  return typeof e === "object" && e !== null && (e as { code?: unknown }).code === "exists";
}

// One import, asked again with overwrite once the user agrees to replace an existing preset of that id.
export async function importWith(
  send: (overwrite: boolean) => Promise<PresetList & { id: string }>,
  radioId: string,
  working: WorkingCopy,
): Promise<void> {
  let result: PresetList & { id: string };
  try {
    try {
      result = await send(false);
    } catch (e) {
      if (!isExists(e)) throw e;
      if (!(await confirmDialog(`同じ ID の自分用プリセット（${e.id}）があります。上書きしますか？`, "プリセットの読み込み"))) return;
      result = await send(true);
    }
  } catch (e) {
    appStore.getState().toast(`プリセットを読み込めませんでした: ${errorText(e)}`);
    return;
  }
  adoptNewPreset(result, radioId, working);
}

export async function importFromDisk(radioId: string, working: WorkingCopy): Promise<void> {
  const t = getTransport();
  let path: string | null;
  try {
    path = await t.pickPresetFile();
  } catch (e) {
    appStore.getState().toast(`プリセットを読み込めませんでした: ${errorText(e)}`);
    return;
  }
  if (!path) return;
  await importWith((overwrite) => t.importPreset(path, overwrite), radioId, working);
}

export function importFromText(fileName: string, text: string, radioId: string, working: WorkingCopy): Promise<void> {
  const t = getTransport();
  return importWith((overwrite) => t.importPresetText(fileName, text, overwrite), radioId, working);
}

function download(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/toml" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The download has taken the object by the next turn.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export async function exportUserPreset(id: string): Promise<void> {
  const t = getTransport();
  try {
    if (t.native) await t.exportPreset(id);
    else {
      const { fileName, text } = await t.exportPresetText(id);
      download(fileName, text);
    }
  } catch (e) {
    appStore.getState().toast(`プリセットを書き出せませんでした: ${errorText(e)}`);
  }
}
