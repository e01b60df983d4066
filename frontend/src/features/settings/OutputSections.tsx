import { NumberField } from "../../components/NumberField";
import { errorText, getTransport, type AppConfig, type DisplayConfig, type OutputConfig } from "../../lib/transport";
import { appStore, useApp } from "../../stores/appStore";
import { useLocalPrefs, type LogRows } from "../../stores/localPrefs";
import { buttonClass, inputClass, selectClass } from "../../components/styles";
import { PathNotes, usePathCheck } from "./pathField";

export type TcpSink = OutputConfig["tcp"];

export const tcpDefaults: TcpSink = { enabled: false, host: "127.0.0.1", port: 35263, frames: true, events: true };

// The sink as shown and as written back: defaults where the stored record lacks a field.
export function tcpOf(output: OutputConfig): TcpSink {
  return { ...tcpDefaults, ...((output.tcp as Partial<TcpSink> | undefined) ?? {}) };
}

// Two bytes per complex sample over one minute, for the fastest receiver; null without a receiver.
export function iqMegabytesPerMinute(config: AppConfig): number | null {
  if (config.radios.length === 0) return null;
  const top = Math.max(...config.radios.map((r) => r.sample_rate ?? 0));
  return Math.round((top * 2 * 60) / 1_000_000);
}

function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="flex items-center gap-1">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

export interface SectionProps {
  config: AppConfig;
  onChange: (config: AppConfig) => void;
}

function OutputDir({ output, setOutput }: { output: OutputConfig; setOutput: (o: Partial<OutputConfig>) => void }) {
  const t = getTransport();
  const { error: dirError, setError: setDirError, check } = usePathCheck(output.dir, "dir");
  const pick = () => {
    t.pickOutputDir().then(
      (dir) => {
        if (dir) setOutput({ dir });
      },
      (e) => appStore.getState().toast(errorText(e)),
    );
  };
  return (
    <div className="flex flex-col gap-1">
      <label className="flex items-center gap-2">
        保存先フォルダ
        <input
          type="text"
          aria-label="保存先フォルダ"
          className={`${inputClass} min-w-0 flex-1`}
          value={output.dir}
          onChange={(e) => {
            setDirError(null);
            setOutput({ dir: e.target.value });
          }}
          onBlur={t.native ? undefined : check}
        />
        {t.native && (
          <button type="button" className={buttonClass} onClick={pick}>
            選択…
          </button>
        )}
      </label>
      <PathNotes native={t.native} error={dirError} />
    </div>
  );
}

function TcpBlock({ output, setOutput }: { output: OutputConfig; setOutput: (o: Partial<OutputConfig>) => void }) {
  const tcp = tcpOf(output);
  const status = useApp((s) => s.tcpSink);
  const set = (patch: Partial<TcpSink>) => setOutput({ tcp: { ...tcp, ...patch } });
  return (
    <div className="flex flex-col gap-1 border-t border-neutral-800 pt-2">
      <div className="flex flex-wrap items-center gap-3">
        <Check label="TCP で送る" checked={tcp.enabled} onChange={(enabled) => set({ enabled })} />
        <label className="flex items-center gap-1">
          ホスト
          <input
            type="text"
            aria-label="TCP の送り先ホスト"
            className={`${inputClass} w-40`}
            value={tcp.host}
            onChange={(e) => set({ host: e.target.value })}
          />
        </label>
        <label className="flex items-center gap-1">
          ポート
          <NumberField ariaLabel="TCP の送り先ポート" className={`${inputClass} w-20`} value={tcp.port} onValue={(port) => set({ port })} />
        </label>
        <Check label="生フレーム" checked={tcp.frames} onChange={(frames) => set({ frames })} />
        <Check label="復号情報" checked={tcp.events} onChange={(events) => set({ events })} />
      </div>
      <div className="text-xs text-neutral-400">この PC からつなぎに行きます。送る行は JSONL のファイルと同じです</div>
      {tcp.enabled && status && (
        <div className="font-mono text-xs">
          {status.connected ? `接続中 ${status.target}` : `再接続待ち（${status.last_error ?? "つながっていません"}）`}
          {status.dropped > 0 && <span className="ml-2 text-amber-400">捨てた行 {status.dropped}</span>}
        </div>
      )}
    </div>
  );
}

export function OutputSection({ config, onChange }: SectionProps) {
  const output = config.output;
  const setOutput = (patch: Partial<OutputConfig>) => onChange({ ...config, output: { ...output, ...patch } });
  const mb = iqMegabytesPerMinute(config);
  return (
    <section aria-labelledby="settings-output" className="flex flex-col gap-2">
      <h2 id="settings-output" className="font-semibold">
        出力
      </h2>
      <OutputDir output={output} setOutput={setOutput} />
      <div className="flex flex-wrap items-center gap-3">
        <Check label="生フレーム JSONL" checked={output.write_frames} onChange={(write_frames) => setOutput({ write_frames })} />
        <Check label="復号情報 JSONL" checked={output.write_events} onChange={(write_events) => setOutput({ write_events })} />
        <Check label="音声を WAV に録音する" checked={output.write_audio} onChange={(write_audio) => setOutput({ write_audio })} />
        <label className="flex items-center gap-1">
          日付の境界時刻
          <select
            aria-label="日付の境界時刻"
            className={selectClass}
            value={String(output.day_boundary_hour)}
            onChange={(e) => setOutput({ day_boundary_hour: Number(e.target.value) })}
          >
            {Array.from({ length: 24 }, (_, h) => (
              <option key={h} value={String(h)}>{`${h}:00`}</option>
            ))}
          </select>
        </label>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <Check label="音声が出ているあいだ IQ を録音する" checked={output.iq_on_voice} onChange={(iq_on_voice) => setOutput({ iq_on_voice })} />
        {mb !== null && <span className="text-neutral-400">{`1 分あたり約 ${mb} MB`}</span>}
      </div>
      <div className="font-mono text-xs text-neutral-400">
        {`例: 2026-09-25_D1ch_データ波_基地局.frames.jsonl（${output.day_boundary_hour}:00 で日付が変わる）`}
      </div>
      <TcpBlock output={output} setOutput={setOutput} />
    </section>
  );
}

const logRowChoices: [LogRows, string][] = [
  ["auto", "自動（狭い画面は 2 行）"],
  ["one", "1 行（横にスクロール）"],
  ["two", "2 行"],
];

export function DisplaySection({ config, onChange }: SectionProps) {
  const display = config.display;
  const setDisplay = (patch: Partial<DisplayConfig>) => onChange({ ...config, display: { ...display, ...patch } });
  const logRows = useLocalPrefs((s) => s.logRows);
  const setLogRows = useLocalPrefs((s) => s.setLogRows);
  return (
    <section aria-labelledby="settings-display" className="flex flex-col gap-2">
      <h2 id="settings-display" className="font-semibold">
        表示
      </h2>
      <div role="radiogroup" aria-label="ログ（生フレーム・復号情報）の列" className="flex flex-wrap items-center gap-3">
        <span>ログ（生フレーム・復号情報）の列</span>
        {(
          [
            ["split", "上り・下りで列を分ける（4 列）"],
            ["merged", "上り・下りをまとめる（2 列）"],
          ] as const
        ).map(([v, label]) => (
          <label key={v} className="flex items-center gap-1">
            <input type="radio" name="frame-columns" checked={display.frame_columns === v} onChange={() => setDisplay({ frame_columns: v })} />
            {label}
          </label>
        ))}
      </div>
      <Check label="生フレームの列を表示する" checked={display.show_frames} onChange={(show_frames) => setDisplay({ show_frames })} />
      <div role="radiogroup" aria-label="ログの行" className="flex flex-wrap items-center gap-3">
        <span>ログの行</span>
        {logRowChoices.map(([v, label]) => (
          <label key={v} className="flex items-center gap-1">
            <input type="radio" name="log-rows" checked={logRows === v} onChange={() => setLogRows(v)} />
            {label}
          </label>
        ))}
        <span className="text-xs text-neutral-400">この端末だけの設定です。選ぶとすぐ切り替わります</span>
      </div>
    </section>
  );
}
