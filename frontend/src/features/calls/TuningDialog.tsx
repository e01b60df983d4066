// The voice tuning dialog: a recorded call played through the voice clean-up while its settings are edited.

import { useEffect, useId, useState, type ReactNode } from "react";
import { ModalDialog } from "../../components/ModalDialog";
import { MuteBanner } from "../../components/MuteBanner";
import { callPlayer, useCallPlayerState, type Meters } from "../../lib/callPlayer";
import { isTextField } from "../../lib/focus";
import { getTransport } from "../../lib/transport";
import { defaultTuning, tuningStore, useTuning, type VoiceSpeed, type VoiceTuning } from "../../stores/tuning";
import { clockTime, minutesSeconds, trainNosText, useCallList, type CallEntry, type CallList } from "./callList";
import { DaySelect } from "./DaySelect";

const button = "rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800 disabled:opacity-40";

export function dbText(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return "—";
  const r = Math.round(v);
  return `${r > 0 ? "+" : ""}${r} dB`;
}

// Slider positions of the two cut filters: each has an "off" value outside its slider's range.
export const lowCut = {
  toSlider: (hz: number) => (hz < 100 ? 90 : hz),
  fromSlider: (v: number) => (v <= 90 ? 0 : v),
  text: (hz: number) => (hz < 100 ? "オフ" : `${hz} Hz`),
};
export const highCut = {
  toSlider: (hz: number) => (hz > 3800 ? 3900 : hz),
  fromSlider: (v: number) => (v >= 3900 ? 4000 : v),
  text: (hz: number) => (hz > 3800 ? "オフ" : `${hz} Hz`),
};
const offAtZero = (v: number) => (v === 0 ? "オフ" : String(v));

export function callOptionText(c: CallEntry): string {
  return [clockTime(c.started_at), c.channel, trainNosText(c.train_nos), minutesSeconds(c.duration_sec)]
    .filter((p) => p !== "")
    .join("\u3000");
}

function Slider(props: {
  label: string;
  hint?: string;
  min: number;
  max: number;
  step: number;
  value: number;
  text: string;
  disabled: boolean;
  onValue: (v: number) => void;
}) {
  return (
    <label className="flex items-center gap-2" title={props.hint}>
      <span className="w-32 shrink-0">{props.label}</span>
      <input
        type="range"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onValue(Number(e.target.value))}
        className="min-w-0 flex-1"
      />
      <span className="w-16 shrink-0 text-right tabular-nums">{props.text}</span>
      {props.hint && <span className="hidden text-xs text-neutral-400 sm:inline">{props.hint}</span>}
    </label>
  );
}

function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="flex items-center gap-1">
      <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function Meter({ label, value, min, max, colour, mark }: { label: string; value: number | null; min: number; max: number; colour: string; mark?: { at: number; title: string } }) {
  const frac = (v: number) => (Math.min(Math.max(v, min), max) - min) / (max - min);
  return (
    <div className="flex items-center gap-2">
      <span className="w-10 shrink-0">{label}</span>
      <div className="relative h-2.5 flex-1 rounded bg-neutral-800" data-meter={label}>
        <div className={`h-full rounded ${colour}`} style={{ width: `${value === null ? 0 : frac(value) * 100}%` }} />
        {mark && <div title={mark.title} className="absolute top-0 h-full w-0.5 bg-white/70" style={{ left: `${frac(mark.at) * 100}%` }} />}
      </div>
      <span className="w-16 shrink-0 text-right tabular-nums">{dbText(value)}</span>
    </div>
  );
}

function Section({ title, note, children, extra }: { title: string; note: string; children: ReactNode; extra?: ReactNode }) {
  return (
    <section className="flex flex-col gap-1.5">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">{title}</h3>
        <span className="text-xs text-neutral-400">{note}</span>
        {extra}
      </div>
      {children}
    </section>
  );
}

function CompareButton({ disabled, on }: { disabled: boolean; on: boolean }) {
  const set = (v: boolean) => callPlayer.setBypass(v);
  return (
    <button
      type="button"
      className={`${button} ${on ? "bg-amber-700" : ""}`}
      title="押しているあいだだけ原音で鳴らします"
      aria-pressed={on}
      disabled={disabled}
      onPointerDown={() => set(true)}
      onPointerUp={() => set(false)}
      onPointerLeave={() => set(false)}
      onPointerCancel={() => set(false)}
      onBlur={() => set(false)}
      onKeyDown={(e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        if (!e.repeat) set(true);
      }}
      onKeyUp={(e) => {
        if (e.key === "Enter") set(false);
      }}
      onContextMenu={(e) => e.preventDefault()}
    >
      原音と比べる
    </button>
  );
}

// Keeps the chosen call in step with the list: the same call while listed, else the newest.
function useChosenCall(list: CallList): [string | null, (name: string) => void] {
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    if (list.calls.length === 0) {
      setChosen(null);
      callPlayer.stop();
      return;
    }
    const kept = list.calls.find((c) => c.name === chosen);
    const pick = kept ?? list.calls[0]!;
    if (pick.name !== chosen) setChosen(pick.name);
    if (callPlayer.getState().name !== pick.name) callPlayer.load(pick.name, pick.channel);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new list decides, not a change of the chosen call
  }, [list.calls]);
  const choose = (name: string) => {
    const c = list.calls.find((x) => x.name === name);
    if (!c) return;
    const wasPlaying = callPlayer.getState().playing;
    setChosen(name);
    callPlayer.load(c.name, c.channel);
    if (wasPlaying) callPlayer.play();
  };
  return [chosen, choose];
}

// Space plays and pauses, before the page's other handlers; Escape is the dialog's own (`ModalDialog`).
function useDialogKeys() {
  useEffect(() => {
    let swallowUp = false;
    const down = (e: KeyboardEvent) => {
      if (e.key !== " " || e.ctrlKey || e.metaKey || e.altKey || isTextField(document.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      swallowUp = true;
      if (!e.repeat) callPlayer.toggle();
    };
    const up = (e: KeyboardEvent) => {
      if (e.key !== " " || !swallowUp) return;
      swallowUp = false;
      e.preventDefault();
      e.stopPropagation();
    };
    const blur = () => callPlayer.setBypass(false);
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("blur", blur);
    };
  }, []);
}

function Meters({ meters, gate }: { meters: Meters | null; gate: number }) {
  return (
    <div className="flex flex-col gap-1">
      <Meter label="入力" value={meters?.inputDb ?? null} min={-60} max={0} colour="bg-neutral-400" mark={{ at: gate, title: "声と判定する下限" }} />
      <Meter label="倍率" value={meters?.gainDb ?? null} min={-12} max={36} colour="bg-amber-500" />
      <Meter label="出力" value={meters?.outputDb ?? null} min={-60} max={0} colour="bg-green-500" />
    </div>
  );
}

function Settings() {
  const params = useTuning((s) => s.params);
  const loaded = useTuning((s) => s.loaded);
  const error = useTuning((s) => s.error);
  const [cleared, setCleared] = useState(false);
  const set = (patch: Partial<VoiceTuning>) => tuningStore.getState().set(patch);
  const manualDisabled = params.auto || !loaded;
  const agc = params.auto ? defaultTuning : params;
  const speeds: [VoiceSpeed, string][] = [
    ["slow", "遅"],
    ["normal", "標準"],
    ["fast", "速"],
  ];
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-col gap-1">
        <Switch label="オートモード" checked={params.auto} disabled={!loaded} onChange={(v) => set({ auto: v })} />
        <span className="text-xs text-neutral-400">オン: 通話ごとに音量を揃え、倍率を波ごとに覚える</span>
        {!params.auto && (
          <label className="flex items-center gap-1">
            <input type="checkbox" role="switch" aria-label="AGC" checked={params.agc_enabled} disabled={!loaded} onChange={(e) => set({ agc_enabled: e.target.checked })} />
            AGC（自動で音量を揃える）
          </label>
        )}
        <div className={`flex flex-col gap-1 ${params.auto ? "opacity-50" : ""}`} data-group="agc">
          <Slider label="揃える音量" min={-30} max={-10} step={1} value={agc.target_dbfs} text={dbText(agc.target_dbfs)} disabled={manualDisabled} onValue={(v) => set({ target_dbfs: v })} />
          <Slider label="最大の持ち上げ" min={0} max={36} step={1} value={agc.max_boost_db} text={dbText(agc.max_boost_db)} disabled={manualDisabled} onValue={(v) => set({ max_boost_db: v })} />
          <div className="flex items-center gap-2" role="group" aria-label="合わせる速さ">
            <span className="w-32 shrink-0">合わせる速さ</span>
            {speeds.map(([v, label]) => (
              <button
                key={v}
                type="button"
                className={`${button} ${agc.speed === v ? "bg-neutral-700 font-semibold" : ""}`}
                aria-pressed={agc.speed === v}
                disabled={manualDisabled}
                onClick={() => set({ speed: v })}
              >
                {label}
              </button>
            ))}
          </div>
          <Slider label="声と判定する下限" min={-70} max={-30} step={1} value={agc.gate_dbfs} text={dbText(agc.gate_dbfs)} disabled={manualDisabled} onValue={(v) => set({ gate_dbfs: v })} />
        </div>
        <div className="flex items-center gap-2">
          <button
            type="button"
            className={button}
            onClick={async () => {
              setCleared(false);
              await tuningStore.getState().clearChannels();
              setCleared(tuningStore.getState().error === null);
            }}
          >
            波ごとの記憶を消す
          </button>
          {cleared && !error && <span className="text-xs text-green-400">消しました</span>}
        </div>
      </div>
      <Section title="全体の音量" note="常に編集できる">
        <Slider label="固定ゲイン" min={-12} max={24} step={1} value={params.fixed_gain_db} text={dbText(params.fixed_gain_db)} disabled={!loaded} onValue={(v) => set({ fixed_gain_db: v })} />
      </Section>
      <Section
        title="聞き取りやすくする"
        note="常に編集できる"
        extra={
          <button type="button" className={button} onClick={() => tuningStore.getState().resetFilters()}>
            初期値に戻す
          </button>
        }
      >
        <Slider label="ノイズ除去" hint="雑音を減らす" min={0} max={100} step={5} value={params.noise_reduction} text={offAtZero(params.noise_reduction)} disabled={!loaded} onValue={(v) => set({ noise_reduction: v })} />
        <Slider label="低音カット" hint="こもり・低い雑音を減らす" min={90} max={500} step={10} value={lowCut.toSlider(params.low_cut_hz)} text={lowCut.text(params.low_cut_hz)} disabled={!loaded} onValue={(v) => set({ low_cut_hz: lowCut.fromSlider(v) })} />
        <Slider label="高音カット" hint="シャーという音を減らす" min={2000} max={3900} step={100} value={highCut.toSlider(params.high_cut_hz)} text={highCut.text(params.high_cut_hz)} disabled={!loaded} onValue={(v) => set({ high_cut_hz: highCut.fromSlider(v) })} />
        <Slider label="声の明瞭さ" hint="2〜3 kHz を持ち上げる" min={0} max={9} step={1} value={params.presence_db} text={dbText(params.presence_db)} disabled={!loaded} onValue={(v) => set({ presence_db: v })} />
        <Slider label="強弱の圧縮" hint="話の中の小さい音を聞きやすく" min={0} max={100} step={5} value={params.compression} text={offAtZero(params.compression)} disabled={!loaded} onValue={(v) => set({ compression: v })} />
      </Section>
    </div>
  );
}

export function TuningDialog({ onClose }: { onClose: () => void }) {
  const headingId = useId();
  const list = useCallList();
  const player = useCallPlayerState();
  const [chosen, choose] = useChosenCall(list);
  const storeError = useTuning((s) => s.error);
  const params = useTuning((s) => s.params);
  const native = getTransport().native;
  useDialogKeys();

  useEffect(() => {
    callPlayer.stop();
    void tuningStore.getState().load();
    return () => {
      callPlayer.stop();
      callPlayer.setBypass(false);
    };
  }, []);

  const noCall = player.name === null;
  const gate = (params.auto ? defaultTuning : params).gate_dbfs;
  return (
    <ModalDialog labelledBy={headingId} onClose={onClose} className="flex w-full max-w-2xl flex-col gap-3 rounded border border-neutral-700 bg-neutral-900 p-3 text-sm">
      <div className="flex items-center gap-2">
        <h2 id={headingId} className="flex-1 text-base font-semibold">
          音質調整
        </h2>
        <button type="button" className={button} onClick={onClose}>
          閉じる
        </button>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <DaySelect
          list={list}
          onDay={(dayId) => {
            callPlayer.stop();
            list.setDay(dayId);
          }}
        />
        <select
          aria-label="通話"
          className="min-w-0 flex-1 rounded border border-neutral-600 bg-neutral-900 px-1"
          disabled={list.calls.length === 0}
          value={chosen ?? ""}
          onChange={(e) => choose(e.target.value)}
        >
          {list.calls.map((c) => (
            <option key={c.name} value={c.name}>
              {callOptionText(c)}
            </option>
          ))}
        </select>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <button type="button" className={button} disabled={noCall} onClick={() => callPlayer.toggle()}>
          {player.playing ? "⏸ 一時停止" : "▶ 再生"}
        </button>
        <Switch label="繰り返し" checked={player.loop} onChange={(v) => callPlayer.setLoop(v)} />
        <CompareButton disabled={noCall} on={player.bypass} />
      </div>
      <div className="flex items-center gap-2">
        <input
          type="range"
          aria-label="再生位置"
          className="min-w-0 flex-1"
          min={0}
          max={player.duration}
          step={0.01}
          value={player.position}
          disabled={noCall || player.duration === 0}
          onChange={(e) => callPlayer.seek(Number(e.target.value))}
        />
        <span className="tabular-nums">
          {minutesSeconds(player.position)} / {minutesSeconds(player.duration)}
        </span>
      </div>
      <div className="text-xs text-neutral-400">
        Space で再生 / 一時停止　・　出力先: {native ? "設定画面で選んだデバイス" : "ブラウザの出力"}
      </div>
      <MuteBanner />
      {player.error !== null && <div className="text-red-400">再生できませんでした: {player.error}</div>}
      {storeError !== null && <div className="text-red-400">設定を読み書きできませんでした: {storeError}</div>}
      {list.error !== null && list.days.length > 0 && <div className="text-red-400">読めませんでした: {list.error}</div>}
      <Meters meters={player.meters} gate={gate} />
      <Settings />
    </ModalDialog>
  );
}
