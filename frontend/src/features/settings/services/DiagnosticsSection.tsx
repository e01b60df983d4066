import { useRef, useState } from "react";
import { errorText, getTransport } from "../../../lib/transport";
import { appStore } from "../../../stores/appStore";
import { buttonClass } from "../../../components/styles";

// The diagnostics report, saved to a file or copied; one report at a time.
export function DiagnosticsSection() {
  const t = getTransport();
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const runningRef = useRef(false);

  const run = async (work: () => Promise<string | null>, failText: string) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setResult(null);
    try {
      setResult(await work());
    } catch (e) {
      appStore.getState().toast(`${failText}: ${errorText(e)}`);
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  const save = () =>
    run(async () => {
      const path = await t.diagnosticReportSave();
      return path ? `保存しました: ${path}` : null;
    }, "診断レポートの保存に失敗");
  const copy = () =>
    run(async () => {
      await t.diagnosticReportCopy();
      return "コピーしました";
    }, "診断レポートのコピーに失敗");

  return (
    <section aria-labelledby="settings-diagnostics" className="flex flex-col gap-2">
      <h2 id="settings-diagnostics" className="font-semibold">
        診断
      </h2>
      <div className="text-neutral-400">不具合の調査用に、動作の記録を取り出せます。</div>
      <div className="flex flex-wrap items-center gap-2">
        <button type="button" className={buttonClass} disabled={running} onClick={() => void save()}>
          診断レポートを保存…
        </button>
        <button type="button" className={buttonClass} disabled={running} onClick={() => void copy()}>
          クリップボードにコピー
        </button>
        {result && (
          <span role="status" className="text-neutral-300">
            {result}
          </span>
        )}
      </div>
    </section>
  );
}
