// Past logs: a business day's decoded-information or raw-frame files loaded into one list.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CheckSelect } from "../../components/CheckSelect";
import { LogList } from "../../components/LogList";
import type { RecordLine } from "../../lib/jsonl";
import { getTransport, type DataRecord, type FrameRecord } from "../../lib/transport";
import { frameFilterKind, frameKinds, initiallyHiddenKinds, recordSearchText } from "../../lib/view";
import { removeItems, useApp } from "../../stores/appStore";
import { decodedKinds, decodedRow, frameRow, frameRowClass, useChannelInfo } from "../../components/recordRows";
import {
  ROW_LIMIT,
  channelOf,
  channelOptions,
  dayChoices,
  filesOf,
  loadFiles,
  mergeRows,
  outputFiles,
  type FilePlace,
  type LogKind,
  type OutputFile,
} from "./historyData";

const logNames: Record<LogKind, string> = { events: "復号情報", frames: "生フレーム" };
const moreTip = (limit: number) => `${limit.toLocaleString("en-US")} 行まで続きを読みます。上限を超えた分は古い行から落とします`;
const control = "rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5 disabled:opacity-40";
const button = "rounded border border-neutral-700 px-1.5 py-0.5 disabled:opacity-40";

const isFrame = (r: RecordLine) => "raw_hex" in r;
const chOf = (r: RecordLine) => r.ch;
const frameKindOf = (r: RecordLine) => frameFilterKind(r as unknown as FrameRecord);
const recordKindOf = (r: RecordLine) => r.kind;
const frameText = (r: RecordLine) => String(r.payload_hex ?? "");
const recordText = (r: RecordLine) => recordSearchText(r as unknown as DataRecord);
const rowClass = (r: RecordLine) => (isFrame(r) ? frameRowClass(r as unknown as FrameRecord) : "");

interface Loaded {
  rows: RecordLine[];
  kind: LogKind;
  continuation: FilePlace[];
  cut: boolean;
  error: string | null;
}

const empty: Loaded = { rows: [], kind: "events", continuation: [], cut: false, error: null };

export function HistoryPanel({ limit = ROW_LIMIT }: { limit?: number }) {
  const [files, setFiles] = useState<OutputFile[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [dayPick, setDayPick] = useState<string | null>(null);
  const [log, setLog] = useState<LogKind>("events");
  const [ticked, setTicked] = useState<string[] | null>(null);
  const [loaded, setLoaded] = useState<Loaded>(empty);
  const [progress, setProgress] = useState<number | null>(null);
  const running = useRef<{ seq: number; ctl: AbortController | null }>({ seq: 0, ctl: null });
  const selected = useApp((s) => s.selectedEvent);
  const select = useApp((s) => s.select);
  const { groupOf } = useChannelInfo();

  useEffect(() => {
    let live = true;
    getTransport()
      .listOutputFiles()
      .then((list) => live && setFiles(outputFiles(list)))
      .catch((e: unknown) => live && setListError(e instanceof Error ? e.message : String(e)));
    const r = running.current;
    return () => {
      live = false;
      // Closing drops the running load unseen.
      r.seq++;
      r.ctl?.abort();
    };
  }, []);

  const days = useMemo(() => dayChoices(files ?? [], ["events", "frames"]), [files]);
  const day = days.find((d) => d.key === dayPick) ?? days[0];
  const dayFiles = useMemo(() => filesOf(files ?? [], day, log), [files, day, log]);
  const options = useMemo(() => channelOptions(dayFiles), [dayFiles]);
  const chosen = ticked ?? options;
  const loading = progress !== null;

  const load = useCallback(async (targets: FilePlace[], kind: LogKind, base: Loaded | null) => {
    const r = running.current;
    r.ctl?.abort();
    const seq = ++r.seq;
    const ctl = new AbortController();
    r.ctl = ctl;
    setProgress(0);
    const got = await loadFiles(targets, { signal: ctl.signal, limit, onProgress: (b) => r.seq === seq && setProgress(b) });
    if (r.seq !== seq) return;
    r.ctl = null;
    const merged = mergeRows(base?.rows ?? [], got.rows, limit);
    setLoaded({ rows: merged.rows, kind, continuation: got.continuation, cut: (base?.cut ?? false) || merged.cut, error: got.error });
    setProgress(null);
  }, [limit]);

  const start = () => {
    const targets = dayFiles
      .filter((f) => chosen.includes(channelOf(f)))
      .map((f) => ({ name: f.name, offset: 0 }))
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    void load(targets, log, null);
  };

  const frames = loaded.kind === "frames";
  const rowChannels = useMemo(() => {
    const ids = [...new Set(loaded.rows.map((r) => r.ch))].sort();
    return ids.map((id) => ({ id, label: groupOf(id) }));
  }, [loaded.rows, groupOf]);
  const render = useCallback(
    (r: RecordLine, lines: 1 | 2) =>
      isFrame(r) ? frameRow(r as unknown as FrameRecord, true, groupOf) : decodedRow(r as unknown as DataRecord, lines, true, groupOf),
    [groupOf],
  );
  const isSelected = useCallback((r: RecordLine) => r === (selected as unknown), [selected]);
  const onDelete = useCallback((gone: RecordLine[]) => setLoaded((l) => ({ ...l, rows: removeItems(l.rows, gone) })), []);

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1">
        <h2 className="font-bold">過去ログ</h2>
        {days.length > 0 ? (
          <select
            aria-label="営業日"
            className={control}
            disabled={loading}
            value={day?.key}
            onChange={(e) => {
              setDayPick(e.target.value);
              setTicked(null);
            }}
          >
            {days.map((d) => (
              <option key={d.key} value={d.key}>
                {d.label}
              </option>
            ))}
          </select>
        ) : (
          files !== null || listError !== null ? <span className="text-neutral-400">{listError !== null ? `一覧を読めませんでした: ${listError}` : "記録がありません"}</span> : null
        )}
        <select
          aria-label="ログ"
          className={control}
          disabled={loading}
          value={log}
          onChange={(e) => {
            setLog(e.target.value as LogKind);
            setTicked(null);
          }}
        >
          <option value="events">{logNames.events}</option>
          <option value="frames">{logNames.frames}</option>
        </select>
        <CheckSelect label="チャンネル" options={options} selected={chosen} disabled={loading} onChange={(sel) => setTicked(sel)} />
        <button type="button" className={button} disabled={loading || chosen.length === 0} onClick={start}>
          読み込む
        </button>
        {loading && (
          <>
            <span className="font-mono tabular text-neutral-400">{progress.toLocaleString("en-US")} バイト</span>
            <button type="button" className={button} onClick={() => running.current.ctl?.abort()}>
              止める
            </button>
          </>
        )}
        {!loading && loaded.continuation.length > 0 && (
          <button type="button" className={button} title={moreTip(limit)} onClick={() => void load(loaded.continuation, loaded.kind, loaded)}>
            続きを読む
          </button>
        )}
        {loaded.cut && <span className="text-amber-400">古い行は読み込んでいません</span>}
        {loaded.error !== null && <span className="text-red-400">読めませんでした: {loaded.error}</span>}
      </header>
      <div className="min-h-0 flex-1">
        <LogList<RecordLine>
          key={loaded.kind}
          title={logNames[loaded.kind]}
          rows={loaded.rows}
          render={render}
          rowClass={rowClass}
          channelOf={chOf}
          kindOf={frames ? frameKindOf : recordKindOf}
          textOf={frames ? frameText : recordText}
          channels={rowChannels}
          kindList={frames ? frameKinds : decodedKinds("both")}
          initialHidden={frames ? undefined : initiallyHiddenKinds}
          onSelect={frames ? undefined : (r) => !isFrame(r) && select(r as unknown as DataRecord)}
          isSelected={frames ? undefined : isSelected}
          onDelete={onDelete}
        />
      </div>
    </div>
  );
}
