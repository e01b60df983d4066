// Today's written notices with their reception state; pressing one opens its body in place and selects it for
// the detail panel.

import { useState } from "react";
import { usePressedRow, type RowPress } from "../../components/pressedRow";
import type { DataRecord } from "../../lib/transport";
import { useApp } from "../../stores/appStore";

function detailOf(r: DataRecord): Record<string, unknown> {
  const d = r.detail;
  return typeof d === "object" && d !== null && !Array.isArray(d) ? (d as Record<string, unknown>) : {};
}

// A field counts as text when it is a string, as its decimal text when a number, and as empty otherwise.
export function fieldText(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number") return String(v);
  return "";
}

export function noticeKey(r: DataRecord): string {
  const id = detailOf(r).message_id;
  if (typeof id === "string") return `s:${id}`;
  if (typeof id === "number") return `n:${id}`;
  return `t:${r.ts}|${r.ch}`;
}

// "YYYYMMDDhhmm" with optional seconds reads "MM/DD hh:mm"; any other text stands as it is.
export function issueTime(v: unknown): string {
  const t = fieldText(v);
  const m = /^\d{4}(\d{2})(\d{2})(\d{2})(\d{2})(?:\d{2})?$/.exec(t);
  return m ? `${m[1]}/${m[2]} ${m[3]}:${m[4]}` : t;
}

export function missingLines(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const el of v) {
    if (typeof el === "number") out.push(`第 ${el} 部が欠けています`);
    else if (typeof el === "object" && el !== null && typeof (el as { part?: unknown }).part === "number") {
      const { group, part } = el as { group?: unknown; part: number };
      out.push(typeof group === "number" ? `第 ${group} 群の第 ${part} 部が欠けています` : `第 ${part} 部が欠けています`);
    }
  }
  return out;
}

const badges: Record<string, [string, string]> = {
  verified: ["検証済み", "bg-green-800 text-green-100"],
  partial: ["一部欠け", "bg-amber-700 text-amber-50"],
  checksum_failed: ["検査不一致", "bg-red-800 text-red-100"],
  unverified: ["未検証", "bg-neutral-800 text-neutral-300"],
};

export function receptionBadge(reception: unknown): [string, string] {
  return (typeof reception === "string" && Object.hasOwn(badges, reception) ? badges[reception] : null) ?? ["不明", "text-neutral-500"];
}

function NoticeRow({ r, open, stripe, press }: { r: DataRecord; open: boolean; stripe: boolean; press: RowPress }) {
  const d = detailOf(r);
  const from = fieldText(d.from_station);
  const to = fieldText(d.to_station);
  const body = fieldText(d.body_text) || fieldText(d.text);
  const [badge, badgeClass] = receptionBadge(d.reception);
  return (
    <li className={stripe ? "bg-white/[0.03]" : ""}>
      <button
        type="button"
        aria-expanded={open}
        title="押すと本文を開きます"
        {...press}
        className="flex w-full items-center gap-2 px-2 py-0.5 text-left whitespace-nowrap hover:bg-neutral-700/60"
      >
        <span className="w-[6rem] shrink-0 font-mono tabular text-neutral-400">{issueTime(d.issued_at)}</span>
        <span className="w-[2.5rem] shrink-0 text-right font-mono tabular">{fieldText(d.notice_number)}</span>
        <span className="w-[8rem] shrink-0 truncate text-amber-300">{fieldText(d.title)}</span>
        <span className="w-[5rem] shrink-0 truncate">{fieldText(d.issuer)}</span>
        <span className="w-[10rem] shrink-0 truncate">{from !== "" || to !== "" ? `${from} → ${to}` : ""}</span>
        <span className="w-[4rem] shrink-0 truncate font-mono text-sky-300">{fieldText(d.train_no)}</span>
        <span className={`rounded px-1 text-xs ${badgeClass}`}>{badge}</span>
      </button>
      {open && (
        <div className="mx-2 mb-1 rounded border border-neutral-700 p-2">
          <div className="break-words whitespace-pre-wrap">{body}</div>
          {missingLines(d.missing_parts).map((line, i) => (
            <div key={i} className="text-amber-400">
              {line}
            </div>
          ))}
        </div>
      )}
    </li>
  );
}

const rowIds = new WeakMap<DataRecord, number>();
let nextRowId = 1;
// Two notices without an id may share their time and channel: the element's key is the record itself.
function rowId(r: DataRecord): number {
  let k = rowIds.get(r);
  if (k === undefined) rowIds.set(r, (k = nextRowId++));
  return k;
}

export default function NoticesPanel() {
  const notices = useApp((s) => s.notices);
  const select = useApp((s) => s.select);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (r: DataRecord) => {
    const key = noticeKey(r);
    setExpanded((s) => {
      const next = new Set(s);
      if (!next.delete(key)) next.add(key);
      return next;
    });
    select(r);
  };
  // The notice pressed, even when a new one pushed the list down before the button came up.
  const press = usePressedRow(toggle);
  return (
    <section aria-label="通告" className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-2 border-b border-neutral-800 px-2 py-1">
        <h2 className="font-bold">通告</h2>
        <span className="flex-1" />
        <span className="font-mono tabular text-neutral-400">{notices.length.toLocaleString("en-US")} 件</span>
      </header>
      <ul className="min-h-0 flex-1 overflow-auto" {...press.list}>
        {notices.map((r, i) => (
          <NoticeRow key={rowId(r)} r={r} open={expanded.has(noticeKey(r))} stripe={i % 2 === 1} press={press.row(r)} />
        ))}
      </ul>
    </section>
  );
}
