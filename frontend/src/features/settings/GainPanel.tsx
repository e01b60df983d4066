import type { ReactNode } from "react";
import { HintTip } from "../../components/HintTip";
import { NumberField } from "../../components/NumberField";
import { gainOf, type GainConfig } from "../../lib/radioDevices";
import { defaultGainValue, gainStep, rtlGainTable } from "../../lib/ratePlans";
import type { RadioConfig, SoapyCaps } from "../../lib/transport";
import { selectClass } from "../../components/styles";

// What the card knows of a SoapySDR device's capabilities.
export type CapsState = { state: "unknown" } | { state: "loading" } | { state: "known"; caps: SoapyCaps } | { state: "failed" };

const APP_AUTO_TIP =
  "入力の飽和を見て、アプリがゲインを上げ下げする。設定したゲインが上限で、飽和したら速く下げ、余裕が戻ったらゆっくり上げる";

export interface GainPanelProps {
  radio: RadioConfig;
  onChange: (radio: RadioConfig) => void;
  rtlGains: readonly number[];
  caps: CapsState;
  connected: boolean;
  uncontrolled: boolean;
}

function Check({ label, checked, onChange, disabled, tip }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; tip?: string }) {
  return (
    <label className="flex items-center gap-1">
      <input type="checkbox" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {tip ? <HintTip text={tip}>{label}</HintTip> : label}
    </label>
  );
}

function Slider({ label, value, min, max, step, disabled, suffix, onValue }: { label: string; value: number; min: number; max: number; step: number; disabled?: boolean; suffix: string; onValue: (v: number) => void }) {
  return (
    <label className="flex items-center gap-2">
      <span className="w-12">{label}</span>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(e) => onValue(Number(e.target.value))}
      />
      <span className="font-mono tabular">{suffix}</span>
    </label>
  );
}

function AppAuto({ radio, onChange, disabled }: { radio: RadioConfig; onChange: (r: RadioConfig) => void; disabled?: boolean }) {
  const on = radio.gain_auto === true;
  const gain = gainOf(radio);
  return (
    <>
      <Check
        label="自動（アプリが調整）"
        tip={APP_AUTO_TIP}
        checked={on}
        disabled={disabled}
        onChange={(v) => onChange({ ...radio, gain_auto: v, ...(v && gain?.type === "soapy" ? { gain: { ...gain, agc: false } } : {}) })}
      />
      {on && <div className="text-xs text-neutral-400">いまのゲインの値が、自動のときの上限になります</div>}
    </>
  );
}

type Of<T extends GainConfig["type"]> = Extract<GainConfig, { type: T }>;

function RtlPanel({ radio, gain, onChange, rtlGains, uncontrolled }: GainPanelProps & { gain: Of<"rtl_sdr"> }) {
  const mode = gain.gain.mode === "auto" ? "agc" : radio.gain_auto ? "app" : "manual";
  const manualDb = gain.gain.mode === "manual_db" ? gain.gain.db : 40.2;
  const list = rtlGains.length > 0 ? rtlGains : rtlGainTable;
  const choices = gain.gain.mode === "manual_db" && !list.includes(manualDb) ? [...list, manualDb].sort((a, b) => a - b) : list;
  const setGain = (patch: Partial<Of<"rtl_sdr">>) => onChange({ ...radio, gain: { ...gain, ...patch } });
  const levelLabel = mode === "app" ? "自動のときの上限" : "チューナーゲイン";
  return (
    <div className="flex flex-col gap-1">
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-1">
          ゲインの調整
          <select
            aria-label="ゲインの調整"
            className={selectClass}
            disabled={uncontrolled}
            value={mode}
            onChange={(e) => {
              const m = e.target.value;
              onChange({
                ...radio,
                gain: { ...gain, gain: m === "agc" ? { mode: "auto" } : { mode: "manual_db", db: manualDb } },
                gain_auto: m === "app",
              });
            }}
          >
            <option value="manual">手動</option>
            <option value="app">自動（アプリが調整）</option>
            <option value="agc">チューナーの AGC</option>
          </select>
        </label>
        {gain.gain.mode === "manual_db" && (
          <label className="flex items-center gap-1">
            {mode === "app" ? <HintTip text={APP_AUTO_TIP}>{levelLabel}</HintTip> : levelLabel}
            <select
              aria-label={levelLabel}
              className={`${selectClass} font-mono`}
              disabled={uncontrolled}
              value={String(manualDb)}
              onChange={(e) => setGain({ gain: { mode: "manual_db", db: Number(e.target.value) } })}
            >
              {choices.map((g) => (
                <option key={g} value={String(g)}>{`${g.toFixed(1)} dB`}</option>
              ))}
            </select>
          </label>
        )}
      </div>
      {radio.gain_auto === true && <div className="text-xs text-neutral-400">いまのゲインの値が、自動のときの上限になります</div>}
      <div className="flex flex-wrap items-center gap-3">
        <span className="text-neutral-400">オプション</span>
        <Check label="バイアスT" checked={gain.bias_t} disabled={uncontrolled} onChange={(bias_t) => setGain({ bias_t })} />
        <Check
          label="ダイレクトサンプリング"
          tip="HF 用。352MHz 帯の受信では使わない"
          checked={gain.direct_sampling}
          disabled={uncontrolled}
          onChange={(direct_sampling) => setGain({ direct_sampling })}
        />
        <small className="text-neutral-400">（HF 用。352MHz 帯では使わない）</small>
      </div>
      {uncontrolled && (
        <div className="text-amber-400">
          チューナーの設定は、制御している PC に従います。中心周波数と窓幅は、制御している PC と同じ値にします。
        </div>
      )}
    </div>
  );
}

function AirspyPanel({ radio, gain, onChange }: GainPanelProps & { gain: Of<"airspy"> }) {
  const set = (patch: Partial<Of<"airspy">>) => onChange({ ...radio, gain: { ...gain, ...patch } });
  return (
    <div className="flex flex-col gap-1">
      <Slider label="LNA" value={gain.lna} min={0} max={14} step={1} disabled={gain.lna_agc} suffix={`${gain.lna} / 14`} onValue={(lna) => set({ lna })} />
      <Slider label="MIX" value={gain.mixer} min={0} max={15} step={1} disabled={gain.mixer_agc} suffix={`${gain.mixer} / 15`} onValue={(mixer) => set({ mixer })} />
      <Slider label="VGA" value={gain.vga} min={0} max={15} step={1} suffix={`${gain.vga} / 15`} onValue={(vga) => set({ vga })} />
      <div className="flex flex-wrap items-center gap-3">
        <Check label="LNA 自動" checked={gain.lna_agc} onChange={(lna_agc) => set({ lna_agc })} />
        <Check label="MIX 自動" checked={gain.mixer_agc} onChange={(mixer_agc) => set({ mixer_agc })} />
        <Check label="アンテナ給電（バイアスT）" checked={gain.bias_t} onChange={(bias_t) => set({ bias_t })} />
      </div>
      <AppAuto radio={radio} onChange={onChange} />
      <div className="text-xs text-neutral-400">ゲインは段数（LNA 0〜14、MIX / VGA 0〜15）。窓幅は機器の対応レートから変換します。</div>
    </div>
  );
}

function HackRfPanel({ radio, gain, onChange }: GainPanelProps & { gain: Of<"hack_rf"> }) {
  const set = (patch: Partial<Of<"hack_rf">>) => onChange({ ...radio, gain: { ...gain, ...patch } });
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <Check label="AMP" checked={gain.amp} onChange={(amp) => set({ amp })} />
        <span className="text-neutral-400">+14 dB</span>
      </div>
      <Slider label="LNA" value={gain.lna_db} min={0} max={40} step={8} suffix={`${gain.lna_db} dB`} onValue={(lna_db) => set({ lna_db })} />
      <Slider label="VGA" value={gain.vga_db} min={0} max={62} step={2} suffix={`${gain.vga_db} dB`} onValue={(vga_db) => set({ vga_db })} />
      <Check label="アンテナ給電（バイアスT）" checked={gain.bias_t} onChange={(bias_t) => set({ bias_t })} />
      <AppAuto radio={radio} onChange={onChange} />
    </div>
  );
}

function SoapyPanel({ radio, gain, onChange, caps, connected }: GainPanelProps & { gain: Of<"soapy"> }) {
  const set = (patch: Partial<Of<"soapy">>) => onChange({ ...radio, gain: { ...gain, ...patch } });
  const setElement = (name: string, v: number) => set({ elements: { ...gain.elements, [name]: v } });
  let body: ReactNode;
  if (caps.state === "known") {
    const c = caps.caps;
    body = c.gains.map((e) => {
      const value = gain.elements[e.name] ?? defaultGainValue(e);
      return (
        <Slider
          key={e.name}
          label={e.name}
          value={value}
          min={e.min_db}
          max={e.max_db}
          step={gainStep(e.step_db)}
          disabled={gain.agc && c.has_agc}
          suffix={`${value} dB`}
          onValue={(v) => setElement(e.name, v)}
        />
      );
    });
  } else if (caps.state === "loading" && connected) {
    body = <div className="text-neutral-400">ゲインの項目を取得中…</div>;
  } else {
    const names = Object.keys(gain.elements);
    body =
      names.length === 0 ? (
        <div className="text-amber-400">ゲインの項目を取得できない</div>
      ) : (
        names.map((name) => (
          <label key={name} className="flex items-center gap-2">
            <span className="w-12">{name}</span>
            <NumberField ariaLabel={name} value={gain.elements[name]} onValue={(v) => setElement(name, v)} />
            dB
          </label>
        ))
      );
  }
  const known = caps.state === "known" ? caps.caps : null;
  return (
    <div className="flex flex-col gap-1">
      {body}
      {known?.has_agc && (
        <Check
          label="デバイスの AGC"
          tip="機器自身の自動のゲイン。アプリの自動とは同時に使えない"
          checked={gain.agc}
          onChange={(agc) => onChange({ ...radio, gain: { ...gain, agc }, ...(agc ? { gain_auto: false } : {}) })}
        />
      )}
      <AppAuto radio={radio} onChange={onChange} />
      {known?.bias_t && <Check label="バイアスT" checked={gain.bias_t} onChange={(bias_t) => set({ bias_t })} />}
    </div>
  );
}

function SpyServerPanel({ radio, gain, onChange }: GainPanelProps & { gain: Of<"spy_server"> }) {
  return (
    <div className="flex flex-col gap-1">
      <label className="flex items-center gap-2">
        ゲインの段
        <NumberField
          ariaLabel="ゲインの段"
          value={gain.gain}
          onValue={(v) => onChange({ ...radio, gain: { ...gain, gain: Math.min(50, Math.max(0, Math.round(v))) } })}
        />
      </label>
      <AppAuto radio={radio} onChange={onChange} />
      <div className="text-xs text-neutral-400">
        サーバーが制御を許しているときだけ効きます（自動も同じ）。上限はサーバーの機種で決まり、超えた値は上限に丸めます
      </div>
    </div>
  );
}

export function GainPanel(props: GainPanelProps) {
  const gain = gainOf(props.radio);
  if (!gain) return null;
  switch (gain.type) {
    case "rtl_sdr":
      return <RtlPanel {...props} gain={gain} />;
    case "airspy":
      return <AirspyPanel {...props} gain={gain} />;
    case "hack_rf":
      return <HackRfPanel {...props} gain={gain} />;
    case "soapy":
      return <SoapyPanel {...props} gain={gain} />;
    case "spy_server":
      return <SpyServerPanel {...props} gain={gain} />;
    case "none":
      return null;
  }
}
