// Every field of the selected decoded record, labelled and explained. All values come off the air and are
// shown as text only.

import { useEffect, type ReactNode } from "react";
import { HintTip } from "../../components/HintTip";
import { fieldWords, valueWord } from "../../lib/vocabulary";
import { useApp } from "../../stores/appStore";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

const qualities = new Set(["verified", "unverified", "missing"]);

export interface Run {
  text: string;
  quality: "verified" | "unverified" | "missing";
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function runList(v: unknown): Run[] | null {
  if (!Array.isArray(v) || v.length === 0) return null;
  const ok = v.every((r) => isObject(r) && typeof r.text === "string" && typeof r.quality === "string" && qualities.has(r.quality));
  return ok ? (v as Run[]) : null;
}

const checkKeys = new Set(["checksum_ok", "crc_ok"]);

export function Value({ v, k }: { v: unknown; k: string }): ReactNode {
  if (v === null || v === undefined) return <span className="text-neutral-500">不明</span>;
  if (Array.isArray(v)) {
    if (v.length === 0) return <span>なし</span>;
    return (
      <div className="flex flex-col gap-0.5">
        {v.map((e, i) => (
          <div key={i}>
            <Value v={e} k={k} />
          </div>
        ))}
      </div>
    );
  }
  if (isObject(v)) return <Fields obj={v} />;
  if (typeof v === "boolean") {
    if (checkKeys.has(k)) return v ? <span>一致</span> : <span className="text-red-400">不一致</span>;
    return <span>{v ? "はい" : "いいえ"}</span>;
  }
  if (typeof v === "string") return <span className="whitespace-pre-wrap break-all">{valueWord(v)}</span>;
  return <span>{String(v)}</span>;
}

const runStyle: Record<Run["quality"], string> = {
  verified: "",
  unverified: "text-amber-300 underline decoration-dotted",
  missing: "text-red-400",
};

function Runs({ runs }: { runs: Run[] }) {
  return (
    <div className="whitespace-pre-wrap break-all">
      {runs.map((r, i) => (
        <span key={i} data-quality={r.quality} title={valueWord(r.quality)} className={runStyle[r.quality]}>
          {r.text}
        </span>
      ))}
    </div>
  );
}

function Label({ k }: { k: string }) {
  const w = fieldWords(k);
  if (w.help) return <HintTip text={w.help}>{w.label}</HintTip>;
  return <span title={k}>{w.label}</span>;
}

export function Fields({ obj }: { obj: unknown }): ReactNode {
  if (!isObject(obj)) return <Value v={obj} k="" />;
  const runs = runList(obj.body_runs);
  // The runs are drawn in place of the body text; without a body text they stay an entry of their own.
  const runsShown = runs !== null && "body_text" in obj;
  return (
    <dl className="grid grid-cols-[minmax(7rem,max-content)_minmax(0,1fr)] gap-x-3 gap-y-0.5">
      {Object.entries(obj).map(([k, v]) =>
        k === "body_runs" && runsShown ? null : (
          <div key={k} className="contents">
            <dt className="text-neutral-400">
              <Label k={k} />
            </dt>
            <dd className="min-w-0">{k === "body_text" && runsShown ? <Runs runs={runs!} /> : <Value v={v} k={k} />}</dd>
          </div>
        ),
      )}
    </dl>
  );
}

export function DetailPanel() {
  const rec = useApp((s) => s.selectedEvent);
  const select = useApp((s) => s.select);

  useEffect(() => {
    if (!rec) return;
    // An open menu or popover takes Escape itself.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (document.querySelector('[aria-expanded="true"]')) return;
      select(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [rec, select]);

  if (!rec)
    return (
      <section aria-label="詳細" className="flex h-full items-center justify-center rounded border border-neutral-800 p-3 text-neutral-400">
        復号情報の行を選ぶと、ここに詳細が出ます
      </section>
    );

  const head = `${rec.dir === "up" ? "↑" : "↓"} ${rec.ch} ${String(rec.ts ?? "").slice(11, 23)} ${rec.kind} — ${rec.summary}`;
  return (
    <section aria-label="詳細" className="flex h-full min-h-0 flex-col rounded border border-neutral-800">
      <header className="flex items-start gap-2 border-b border-neutral-800 px-2 py-1">
        <p data-testid="detail-head" className="min-w-0 flex-1 font-mono break-all text-amber-300">
          {head}
        </p>
        <button type="button" aria-label="選択を外す" title="選択を外す（Esc）" className="px-1.5 text-neutral-400 hover:text-neutral-100" onClick={() => select(null)}>
          ×
        </button>
      </header>
      <div className="min-h-0 flex-1 overflow-auto p-2">
        <Fields obj={(rec.detail ?? null) as Json} />
        <details className="mt-2">
          <summary className="cursor-pointer text-neutral-400">生のJSON</summary>
          <pre className="whitespace-pre-wrap break-all font-mono text-xs">{JSON.stringify(rec.detail ?? null, null, 2)}</pre>
        </details>
      </div>
    </section>
  );
}
