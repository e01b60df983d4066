import { useRef, useState } from "react";
import { getTransport, type Preset, type RadioConfig } from "../../../lib/transport";
import { buttonClass } from "../../../components/styles";
import { DEFAULT_TABLES, PresetEditor, type PresetBodyIn } from "./PresetEditor";
import { adoptNewPreset, deleteUserPreset, exportUserPreset, importFromDisk, importFromText, reconcilePresets, type WorkingCopy } from "./presetFlow";

interface Editing {
  id: string | null;
  initial: PresetBodyIn;
}

export interface PresetControlsProps {
  radio: RadioConfig;
  presets: readonly Preset[];
  working: WorkingCopy;
}

// The preset row's buttons of one receiver card: create, duplicate, edit, import, export and delete.
export function PresetControls({ radio, presets, working }: PresetControlsProps) {
  const t = getTransport();
  const [editing, setEditing] = useState<Editing | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const selected = presets.find((p) => p.id === radio.preset) ?? null;
  const own = selected?.origin === "user" ? selected : null;

  const bodyOf = (p: Preset): PresetBodyIn => ({ label: p.label, center_hz: p.center_hz, tables: p.tables ?? "", channels: p.channels });

  const onSaved = (result: Parameters<typeof adoptNewPreset>[0], renames: Record<string, string>) => {
    if (editing?.id == null) adoptNewPreset(result, radio.id, working);
    else reconcilePresets(result, working, { renames: { preset: editing.id, ids: renames } });
  };

  const chooseFile = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    // Reset at once, so choosing the same file again is a change.
    input.value = "";
    if (!file) return;
    await importFromText(file.name, await file.text(), radio.id, working);
  };

  return (
    <span className="flex flex-wrap items-center gap-1">
      <button
        type="button"
        className={buttonClass}
        disabled={!selected}
        onClick={() => selected && setEditing({ id: null, initial: { ...bodyOf(selected), label: `${selected.label} のコピー` } })}
      >
        複製…
      </button>
      <button
        type="button"
        className={buttonClass}
        onClick={() => setEditing({ id: null, initial: { label: "", center_hz: radio.center_hz ?? 0, tables: DEFAULT_TABLES, channels: [] } })}
      >
        新規…
      </button>
      {own && (
        <button type="button" className={buttonClass} onClick={() => setEditing({ id: own.id, initial: bodyOf(own) })}>
          編集…
        </button>
      )}
      <button
        type="button"
        className={buttonClass}
        onClick={() => {
          if (t.native) void importFromDisk(radio.id, working);
          else fileRef.current?.click();
        }}
      >
        読み込む…
      </button>
      {!t.native && (
        <input
          ref={fileRef}
          type="file"
          accept=".toml"
          aria-label="プリセットのファイル"
          className="hidden"
          onChange={(e) => void chooseFile(e.currentTarget)}
        />
      )}
      {own && (
        <button type="button" className={buttonClass} onClick={() => void exportUserPreset(own.id)}>
          書き出す…
        </button>
      )}
      {own && (
        <button
          type="button"
          aria-label="プリセットを削除"
          className="rounded border border-red-700 px-2 py-0.5 text-red-300"
          onClick={() => void deleteUserPreset(radio.id, own, working)}
        >
          削除
        </button>
      )}
      {editing && <PresetEditor initial={editing.initial} id={editing.id} onSaved={onSaved} onClose={() => setEditing(null)} />}
    </span>
  );
}
