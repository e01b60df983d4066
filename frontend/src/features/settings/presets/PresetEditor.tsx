import { Fragment, useId, useMemo, useRef, useState } from "react";
import { ModalDialog } from "../../../components/ModalDialog";
import { NumberField } from "../../../components/NumberField";
import { getTransport, type Preset, type PresetList } from "../../../lib/transport";
import { inCaptureWindow } from "../../../lib/view";
import { buttonClass, inputClass, selectClass } from "../../../components/styles";
import { addRow, bodyToSend, editRow, removeRow, renameMap, rowsOf, type EditChannel, type Row } from "./channelRows";

export const DEFAULT_TABLES = "orv-std";

export interface PresetBodyIn {
  label: string;
  center_hz: number;
  tables?: string;
  channels: Preset["channels"];
}

export interface PresetError {
  channel: number | null;
  message: string;
}

export interface PresetEditorProps {
  initial: PresetBodyIn;
  id: string | null;
  onSaved: (result: PresetList & { id: string }, renames: Record<string, string>) => void;
  onClose: () => void;
  // Draws the ids of new channels; the tests give their own.
  random?: () => number;
}

function isPresetError(v: unknown): v is PresetError {
  return typeof v === "object" && v !== null && "message" in v && "channel" in v;
}

// A refused save as the errors to show: the server's list as it is, anything else as one error of the preset.
export function presetErrors(failure: unknown): PresetError[] {
  if (Array.isArray(failure) && failure.every(isPresetError)) return failure.map((e) => ({ channel: e.channel ?? null, message: String(e.message) }));
  if (typeof failure === "object" && failure !== null && typeof (failure as { message?: unknown }).message === "string")
    return [{ channel: null, message: (failure as { message: string }).message }];
  return [{ channel: null, message: String(failure) }];
}

const WINDOW_RATE = 1_024_000;

export function PresetEditor({ initial, id, onSaved, onClose, random }: PresetEditorProps) {
  const headingId = useId();
  const [label, setLabel] = useState(initial.label);
  const [center, setCenter] = useState(initial.center_hz);
  const [tables, setTables] = useState(initial.tables ?? "");
  const [rows, setRows] = useState<Row[]>(() => rowsOf(initial.channels));
  const startIds = useMemo(() => new Set(initial.channels.map((c) => String(c.id))), [initial]);
  const nextKey = useRef(initial.channels.length);
  const [errors, setErrors] = useState<PresetError[]>([]);
  const [saving, setSaving] = useState(false);
  const title = id === null ? "プリセットを作成" : "プリセットを編集";

  const edit = (i: number, patch: Partial<Omit<EditChannel, "id">>) => setRows((rs) => editRow(rs, i, patch, startIds, random));
  const remove = (i: number) => {
    setRows((rs) => removeRow(rs, i));
    setErrors([]);
  };
  const add = () => setRows((rs) => addRow(rs, startIds, nextKey.current++, random));

  const save = async () => {
    setSaving(true);
    setErrors([]);
    try {
      const result = await getTransport().savePreset(id, bodyToSend(label, center, tables, rows));
      onSaved(result, renameMap(rows));
      onClose();
    } catch (e) {
      setErrors(presetErrors(e));
    } finally {
      setSaving(false);
    }
  };

  const whole = errors.filter((e) => e.channel === null);
  const cell = "px-1 py-0.5 align-top";
  // Escape only takes the focus off a field (the settings page does that); the editor never closes on it.
  return (
    <ModalDialog labelledBy={headingId} onClose={onClose} escape={false} className="orvek-fold-box flex w-full min-w-0 max-w-5xl flex-col gap-3 rounded border border-neutral-700 bg-neutral-900 p-3">
      <h2 id={headingId} className="text-base font-semibold">
        {title}
      </h2>
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-1">
          表示名
          <input type="text" aria-label="表示名" autoFocus className={`${inputClass} w-56`} value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <label className="flex items-center gap-1">
          中心周波数 [MHz]
          <NumberField ariaLabel="中心周波数" scale={1_000_000} value={center} onValue={setCenter} />
        </label>
        <label className="flex items-center gap-1">
          対応表の接頭辞
          <input
            type="text"
            aria-label="対応表の接頭辞"
            className={`${inputClass} w-32`}
            placeholder={DEFAULT_TABLES}
            value={tables}
            onChange={(e) => setTables(e.target.value)}
          />
        </label>
      </div>
      {whole.length > 0 && (
        <ul aria-label="プリセットのエラー" className="text-red-400">
          {whole.map((e, i) => (
            <li key={i}>{e.message}</li>
          ))}
        </ul>
      )}
      {rows.length === 0 ? (
        <div className="text-neutral-400">波がありません。「＋ 波を追加」から足してください。</div>
      ) : (
        <table className="orvek-fold-table w-full border-collapse text-left">
          <thead>
            <tr className="text-neutral-400">
              <th className={cell}>名前</th>
              <th className={cell}>周波数 [MHz]</th>
              <th className={`${cell} orvek-fold-keep`}>
                種別
                <div className="text-xs font-normal text-neutral-500">この受信機が解読できるのは一つの方式の波だけです。ほかの方式の波は受けても解読できません</div>
              </th>
              <th className={cell}>向き</th>
              <th className={cell}>グループ</th>
              <th className={cell}>対</th>
              <th className={cell}>
                <span className="sr-only">削除</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => {
              const rowErrors = errors.filter((e) => e.channel === i);
              return (
                <Fragment key={r.key}>
                  <tr className="orvek-fold-row">
                    <td className={cell} data-label="名前">
                      <input type="text" aria-label="名前" className={`${inputClass} w-44`} value={r.ch.name} onChange={(e) => edit(i, { name: e.target.value })} />
                    </td>
                    <td className={cell} data-label="周波数 [MHz]">
                      <NumberField ariaLabel="周波数" scale={1_000_000} value={r.ch.freq_hz} onValue={(freq_hz) => edit(i, { freq_hz })} />
                      {!inCaptureWindow(r.ch, center, WINDOW_RATE) && (
                        <div className="text-xs text-amber-400">既定の窓幅（1.024 Msps）では監視できません</div>
                      )}
                    </td>
                    <td className={cell} data-label="種別">
                      <select
                        aria-label="種別"
                        className={selectClass}
                        value={r.ch.kind}
                        onChange={(e) => edit(i, { kind: e.target.value as EditChannel["kind"] })}
                      >
                        <option value="data">データ波</option>
                        <option value="common">共用波</option>
                        <option value="voice">音声波</option>
                      </select>
                    </td>
                    <td className={cell} data-label="向き">
                      <select
                        aria-label="向き"
                        className={selectClass}
                        value={r.ch.direction}
                        onChange={(e) => edit(i, { direction: e.target.value as EditChannel["direction"] })}
                      >
                        <option value="down">基地局↓</option>
                        <option value="up">移動局↑</option>
                      </select>
                    </td>
                    <td className={cell} data-label="グループ">
                      <input type="text" aria-label="グループ" className={`${inputClass} w-28`} value={r.ch.group} onChange={(e) => edit(i, { group: e.target.value })} />
                    </td>
                    <td className={cell} data-label="対">
                      <select
                        aria-label="対"
                        className={selectClass}
                        value={r.ch.pair ?? ""}
                        onChange={(e) => edit(i, { pair: e.target.value === "" ? null : e.target.value })}
                      >
                        <option value="">なし</option>
                        {rows
                          .filter((o) => o.key !== r.key)
                          .map((o) => (
                            <option key={o.key} value={o.ch.id}>
                              {o.ch.name === "" ? "（名前なし）" : o.ch.name}
                            </option>
                          ))}
                        {r.ch.pair !== null && !rows.some((o) => o.ch.id === r.ch.pair) && <option value={r.ch.pair}>{r.ch.pair}</option>}
                      </select>
                    </td>
                    <td className={`${cell} orvek-fold-end`}>
                      <button type="button" aria-label="この波を削除" className="rounded border border-red-700 px-2 py-0.5 whitespace-nowrap text-red-300" onClick={() => remove(i)}>
                        削除
                      </button>
                    </td>
                  </tr>
                  {rowErrors.length > 0 && (
                    <tr>
                      <td colSpan={7} className="px-1 pb-1 text-red-400">
                        {rowErrors.map((e) => e.message).join(" / ")}
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      )}
      <footer className="flex flex-wrap items-center gap-3">
        <button type="button" className={buttonClass} onClick={add}>
          ＋ 波を追加
        </button>
        <span className="ml-auto" />
        <button type="button" className={buttonClass} onClick={onClose}>
          キャンセル
        </button>
        <button
          type="button"
          className="rounded border border-sky-500 bg-sky-800 px-3 py-0.5 font-semibold hover:bg-sky-700 disabled:opacity-50"
          disabled={saving}
          onClick={() => void save()}
        >
          保存
        </button>
      </footer>
    </ModalDialog>
  );
}
