import { useEffect, useState } from "react";
import { ModalDialog } from "../../../components/ModalDialog";
import { buttonClass } from "../../../components/styles";

export interface NoticeEntry {
  kind: string;
  name: string;
  version: string;
  license: string;
  url: string;
  texts: number[];
  note?: string;
  source_url?: string;
}

export interface NoticeList {
  target: string;
  texts: string[];
  entries: NoticeEntry[];
}

// The list made at build time; a build without it (development) answers null.
export type NoticeLoader = () => Promise<NoticeList | null>;

// Its own chunk, fetched only when the dialog opens.
export const loadNotices: NoticeLoader = async () => (await import("virtual:orvek-notices")).default;

type Loaded = { state: "loading" } | { state: "missing" } | { state: "failed" } | { state: "ready"; list: NoticeList };

function Row({ entry, texts }: { entry: NoticeEntry; texts: string[] }) {
  const [open, setOpen] = useState(false);
  return (
    <li>
      <details open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
        <summary className="cursor-pointer">
          <span className="font-semibold">{entry.name}</span> <span className="font-mono text-neutral-400">{entry.version}</span>{" "}
          <span>{entry.license}</span>
          {entry.note && <span className="ml-2 text-amber-400">{entry.note}</span>}
        </summary>
        {open && (
          <div className="flex flex-col gap-1 py-1 pl-4">
            {entry.url && <div className="font-mono text-xs break-all">{entry.url}</div>}
            {entry.source_url && <div className="text-xs break-all">{`変更したソースの入手先: ${entry.source_url}`}</div>}
            {entry.texts.map((i) => (
              <pre key={i} data-license-text className="max-h-60 overflow-auto rounded bg-neutral-950 p-2 text-xs whitespace-pre-wrap">
                {texts[i] ?? ""}
              </pre>
            ))}
          </div>
        )}
      </details>
    </li>
  );
}

function Group({ title, entries, texts }: { title: string; entries: NoticeEntry[]; texts: string[] }) {
  if (entries.length === 0) return null;
  return (
    <section className="flex flex-col gap-1">
      <h3 className="font-semibold">{`${title}（${entries.length}）`}</h3>
      <ul className="flex flex-col gap-1">
        {entries.map((e) => (
          <Row key={`${e.kind}\u0000${e.name}\u0000${e.version}`} entry={e} texts={texts} />
        ))}
      </ul>
    </section>
  );
}

export function OssLicensesDialog({ onClose, load = loadNotices }: { onClose: () => void; load?: NoticeLoader }) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  useEffect(() => {
    let current = true;
    load().then(
      (list) => {
        if (current) setLoaded(list ? { state: "ready", list } : { state: "missing" });
      },
      () => {
        if (current) setLoaded({ state: "failed" });
      },
    );
    return () => {
      current = false;
    };
  }, [load]);

  return (
    <ModalDialog
      label="オープンソースライセンス"
      onClose={onClose}
      place="middle"
      className="flex max-h-[85vh] w-[min(48rem,95vw)] flex-col gap-2 rounded border border-neutral-700 bg-neutral-900 p-3"
    >
      <div className="flex items-center">
        <h2 className="font-semibold">オープンソースライセンス</h2>
        <button type="button" className={`${buttonClass} ml-auto`} autoFocus onClick={onClose}>
          閉じる
        </button>
      </div>
      <div className="min-h-0 overflow-auto">
        {loaded.state === "loading" && <div>読み込み中…</div>}
        {loaded.state === "missing" && <div>このビルドには一覧が含まれていません（開発ビルド）</div>}
        {loaded.state === "failed" && <div className="text-red-400">一覧を読み込めませんでした</div>}
        {loaded.state === "ready" && (
          <div className="flex flex-col gap-3">
            <div>このアプリは次のソフトウェアを含みます。行を開くと、著作権表示と許諾文の全文が出ます。</div>
            <Group title="取り込んだソース" entries={loaded.list.entries.filter((e) => e.kind === "vendored")} texts={loaded.list.texts} />
            <Group title="依存しているソフトウェア" entries={loaded.list.entries.filter((e) => e.kind !== "vendored")} texts={loaded.list.texts} />
          </div>
        )}
      </div>
    </ModalDialog>
  );
}
