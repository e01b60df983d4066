// The one list of every log view: channel, kind and word filters, a two-step delete, and a virtual body that
// builds only the rows in view.

import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { filterRows } from "../lib/view";
import { useWindowSize } from "../lib/windowSize";
import { logRowCount, useLocalPrefs } from "../stores/localPrefs";
import { CheckSelect } from "./CheckSelect";
import { usePressedRow } from "./pressedRow";

export interface ChannelOption {
  id: string;
  label: string;
}

export interface LogListProps<T extends object> {
  title: string;
  badge?: ReactNode;
  rows: T[];
  render(row: T, lines: 1 | 2): ReactNode;
  rowClass?(row: T): string;
  channelOf(row: T): string;
  kindOf(row: T): string;
  textOf(row: T): string;
  channels: readonly ChannelOption[];
  kindList: readonly string[];
  initialHidden?: readonly string[];
  onSelect?(row: T): void;
  isSelected?(row: T): boolean;
  onDelete(rows: T[]): void;
}

export const ROW_PX = 20;
export const OVERSCAN = 20;
export const ARM_MS = 3000;

const rowKeys = new WeakMap<object, number>();
let nextRowKey = 1;
// Rows move down as new ones arrive on top: a key of the record itself keeps each row's element.
function keyOf(row: object): number {
  let k = rowKeys.get(row);
  if (k === undefined) {
    k = nextRowKey++;
    rowKeys.set(row, k);
  }
  return k;
}

// A row's content stays while only its place changes, as it does for every row when new ones arrive on top.
const RowContent = memo(function RowContent({ row, lines, render }: { row: object; lines: 1 | 2; render(row: object, lines: 1 | 2): ReactNode }) {
  return <>{render(row, lines)}</>;
});

const deleteRowTip = "この行を一覧から消します（記録ファイルは消しません）";

export function kindOptions(kindList: readonly string[], hidden: readonly string[], kinds: Iterable<string>): string[] {
  const fixed = new Set(kindList);
  const extra = new Set<string>();
  for (const k of hidden) if (!fixed.has(k)) extra.add(k);
  for (const k of kinds) if (!fixed.has(k)) extra.add(k);
  return [...kindList, ...[...extra].sort()];
}

export function LogList<T extends object>(p: LogListProps<T>) {
  const { rows, kindList, channelOf, kindOf, textOf } = p;
  const [ch, setChState] = useState("");
  const [hidden, setHiddenState] = useState<string[]>(() => (p.initialHidden ?? []).filter((k) => kindList.includes(k)));
  const [text, setTextState] = useState("");
  const [armed, setArmed] = useState(false);
  const id = useId();
  const logRows = useLocalPrefs((s) => s.logRows);
  const { width } = useWindowSize();
  const lines = logRowCount(logRows, width);

  // Any change of what is shown lapses an armed delete.
  const setCh = (v: string) => (setArmed(false), setChState(v));
  const setHidden = (v: string[]) => (setArmed(false), setHiddenState(v));
  const setText = (v: string) => (setArmed(false), setTextState(v));

  useEffect(() => {
    if (!armed) return;
    const t = setTimeout(() => setArmed(false), ARM_MS);
    return () => clearTimeout(t);
  }, [armed]);

  const rowKinds = useMemo(() => {
    const s = new Set<string>();
    for (const r of rows) s.add(kindOf(r));
    return s;
  }, [rows, kindOf]);
  const options = useMemo(() => kindOptions(kindList, hidden, rowKinds), [kindList, hidden, rowKinds]);
  const shown = useMemo(() => options.filter((o) => !hidden.includes(o)), [options, hidden]);
  const access = useMemo(() => ({ channelOf, kindOf, textOf }), [channelOf, kindOf, textOf]);
  const passing = useMemo(() => filterRows(rows, { ch, hidden, text }, access), [rows, ch, hidden, text, access]);
  const filtered = ch !== "" || hidden.length > 0 || text.trim() !== "";

  const onSelect = p.onSelect;
  const press = usePressedRow<T>((row) => onSelect?.(row));

  const scrollRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // The rows' delete marks stand at the visible right edge. One position for all of them, changed only when
  // the list scrolls sideways or changes width: a sticky mark on every row would make the browser keep a
  // composited layer per row and rebuild them all at every scroll step.
  useEffect(() => {
    const box = scrollRef.current;
    const list = listRef.current;
    if (!box || !list) return;
    let edge = -1;
    const place = () => {
      const at = box.scrollLeft + box.clientWidth;
      if (at === edge) return;
      edge = at;
      list.style.setProperty("--row-end", `${at}px`);
    };
    place();
    box.addEventListener("scroll", place, { passive: true });
    const seen = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    seen?.observe(box);
    return () => {
      box.removeEventListener("scroll", place);
      seen?.disconnect();
    };
  }, []);
  // A new key function makes the virtualiser measure every row again: it changes only with the rows.
  const itemKey = useCallback((i: number) => keyOf(passing[i]), [passing]);
  // The row holding the focus stays built wherever arriving rows push it, so that a keyboard user keeps their
  // place: the browser would otherwise drop the focus to the page with the row's element. Made again with the
  // rows, because the focused row's index changes with them while the count and the range in view may not.
  // The focused row's index is looked up once for each list of rows, not at every scroll step (the past logs
  // hold 200,000 rows).
  const focusedAt = useRef<{ rows: T[]; key: number; index: number } | null>(null);
  const keepFocused = useCallback(
    (range: Range) => {
      const shown = defaultRangeExtractor(range);
      const focused = listRef.current?.contains(document.activeElement) ? document.activeElement?.closest<HTMLElement>("[data-row-key]") : null;
      if (!focused) return shown;
      const key = Number(focused.dataset.rowKey);
      const known = focusedAt.current;
      const i = known && known.rows === passing && known.key === key ? known.index : passing.findIndex((r) => keyOf(r) === key);
      focusedAt.current = { rows: passing, key, index: i };
      if (i < 0 || (i >= shown[0] && i <= shown[shown.length - 1])) return shown;
      return i < shown[0] ? [i, ...shown] : [...shown, i];
    },
    [passing],
  );
  const virtual = useVirtualizer({
    count: passing.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_PX * lines,
    overscan: OVERSCAN,
    getItemKey: itemKey,
    rangeExtractor: keepFocused,
  });
  // A row that goes while it holds the focus (deleted, filtered out, or pushed out of the newest rows) hands
  // the focus to the list itself rather than to the page. Noted as its element leaves, before the browser
  // moves the focus; the ref callback is one for all rows, so it runs only when a row comes or goes.
  const focusLost = useRef(false);
  const rowRef = useCallback((el: HTMLDivElement | null) => {
    if (!el) return;
    return () => {
      if (el.contains(document.activeElement)) focusLost.current = true;
    };
  }, []);
  useLayoutEffect(() => {
    if (!focusLost.current) return;
    focusLost.current = false;
    const active = document.activeElement;
    if (!active || active === document.body) scrollRef.current?.focus({ preventScroll: true });
  });
  useEffect(() => {
    virtual.measure();
  }, [lines, virtual]);

  const n = passing.length;
  const target = filtered ? "絞り込んだ行" : "この列の行";
  const rowHeight = ROW_PX * lines;

  return (
    <section aria-labelledby={`${id}-t ${id}-b`} className="flex h-full min-h-0 flex-col rounded border border-neutral-800">
      <header className="flex flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1">
        <h2 id={`${id}-t`} className="font-bold">
          {p.title}
        </h2>
        <span id={`${id}-b`}>{p.badge}</span>
        <span className="flex-1" />
        <select aria-label="チャンネル" value={ch} onChange={(e) => setCh(e.target.value)} className="rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5">
          <option value="">全ch</option>
          {p.channels.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
        <CheckSelect label="種別" options={options} selected={shown} onChange={(sel) => setHidden(options.filter((o) => !sel.includes(o)))} />
        <input
          type="search"
          aria-label="検索"
          placeholder="検索"
          title="空白で区切った語をすべて含む行だけを表示します"
          value={text}
          onChange={(e) => setText(e.target.value)}
          className="w-32 rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
        />
        <span className="font-mono tabular text-neutral-400">{n.toLocaleString("en-US")} 行</span>
        <button
          type="button"
          disabled={n === 0}
          title={`${target}を一覧から消します（記録ファイルは消しません）`}
          className={`rounded border border-neutral-700 px-1.5 py-0.5 disabled:opacity-40 ${armed ? "text-red-400" : ""}`}
          onClick={() => {
            if (!armed) {
              setArmed(true);
              return;
            }
            setArmed(false);
            p.onDelete(passing);
          }}
        >
          {armed ? `${n.toLocaleString("en-US")} 行を削除` : filtered ? "表示中を削除" : "すべて削除"}
        </button>
      </header>
      {/* Opaque and contained, so that the browser scrolls the rows as one composited layer instead of
          painting them again at every step, and a change inside the list lays out nothing outside it. */}
      <div
        ref={scrollRef}
        data-testid="log-scroll"
        tabIndex={-1}
        aria-labelledby={`${id}-t`}
        className="min-h-0 flex-1 overflow-auto bg-neutral-950"
        style={{ contain: "strict" }}
        {...(onSelect ? press.list : {})}
      >
        <div ref={listRef} role="list" style={{ height: virtual.getTotalSize(), position: "relative", minWidth: "100%" }} className={lines === 1 ? "w-max" : ""}>
          {virtual.getVirtualItems().map((v) => {
            const row = passing[v.index];
            const selected = p.isSelected?.(row) ?? false;
            const stripe = selected ? "bg-amber-900/50" : v.index % 2 === 1 ? "bg-white/[0.03]" : "";
            return (
              <div
                key={v.key}
                ref={rowRef}
                data-row-key={v.key}
                role="listitem"
                aria-selected={p.onSelect ? selected : undefined}
                style={{ position: "absolute", top: 0, left: 0, minWidth: "100%", height: rowHeight, transform: `translateY(${v.start}px)` }}
                className={`group flex items-stretch ${stripe} ${p.onSelect ? "cursor-pointer hover:bg-neutral-700/60" : ""} ${p.rowClass?.(row) ?? ""}`}
                {...(onSelect ? press.row(row) : {})}
              >
                <div className={`flex min-w-0 flex-1 px-2 ${lines === 2 ? "flex-col justify-center overflow-hidden" : "items-center gap-2 whitespace-nowrap"}`}>
                  <RowContent row={row} lines={lines} render={p.render as (row: object, lines: 1 | 2) => ReactNode} />
                </div>
                <button
                  type="button"
                  aria-label="この行を削除"
                  title={deleteRowTip}
                  className="absolute inset-y-0 bg-neutral-900 px-1.5 text-neutral-400 opacity-0 group-hover:opacity-100 hover:text-red-400 focus:opacity-100 focus-visible:outline-offset-[-2px]"
                  style={{ left: "var(--row-end, 100%)", transform: "translateX(-100%)" }}
                  // Pressing the mark presses no row.
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={(e) => {
                    e.stopPropagation();
                    p.onDelete([row]);
                  }}
                >
                  ×
                </button>
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
