import { useEffect, useRef, useState } from "react";
import { argsKey } from "../../lib/radioDevices";
import { HintTip } from "../../components/HintTip";
import { NumberField } from "../../components/NumberField";
import {
  CU8_OPTION,
  RTLTCP_OPTION,
  SPYSERVER_OPTION,
  deviceOf,
  entriesOf,
  isConnected,
  matchDevice,
  mhzText,
  optionValue,
  selectedOption,
  windowLabel,
  withDeviceOption,
  type DeviceSelector,
} from "../../lib/radioDevices";
import { getTransport, type Channel, type DeviceList, type Preset, type RadioConfig } from "../../lib/transport";
import { defaultGainValue, hackrfRateRanges, planLabel, planSampleRate, type RateRange } from "../../lib/ratePlans";
import { applyPreset, inCaptureWindow, presetChannels, sampleRateChoices } from "../../lib/view";
import { PathNotes, usePathCheck } from "./pathField";
import { GainPanel, type CapsState } from "./GainPanel";
import { PresetControls } from "./presets/PresetControls";
import type { WorkingCopy } from "./presets/presetFlow";
import { inputClass, selectClass } from "../../components/styles";

export interface RadioCardProps {
  radio: RadioConfig;
  devices: DeviceList;
  presets: readonly Preset[];
  errors: readonly string[];
  dropping: boolean;
  onChange: (radio: RadioConfig) => void;
  onRemove: () => void;
  // The settings page's working copy, for the preset row's file operations.
  working?: WorkingCopy;
}

const kindText: Record<string, string> = { common: "共用", voice: "音声", data: "データ" };

// Digits only; 0 shows as an empty box, anything above 65535 is stored as 65535.
function PortBox({ port, onPort, ariaLabel }: { port: number; onPort: (p: number) => void; ariaLabel: string }) {
  return (
    <input
      type="text"
      inputMode="numeric"
      aria-label={ariaLabel}
      className={`${inputClass} w-20`}
      value={port === 0 ? "" : String(port)}
      onChange={(e) => {
        const v = e.target.value;
        if (!/^\d*$/.test(v)) return;
        onPort(v === "" ? 0 : Math.min(65535, Number(v)));
      }}
    />
  );
}

function Cu8Fields({ radio, device, onChange }: { radio: RadioConfig; device: { type: "cu8"; path: string }; onChange: (r: RadioConfig) => void }) {
  const t = getTransport();
  const { error: pathError, setError: setPathError, check: checkPath } = usePathCheck(device.path, "cu8");
  useEffect(() => setPathError(null), [device.type, setPathError]);
  const setPath = (path: string) => {
    setPathError(null);
    onChange({ ...radio, device: { type: "cu8", path } });
  };
  const check = () => {
    if (device.path === "") setPathError(null);
    else checkPath();
  };
  const pick = () => {
    t.pickCu8File().then(
      (path) => {
        if (path) onChange({ ...radio, device: { type: "cu8", path }, gain: { type: "none" }, gain_auto: false });
      },
      () => {},
    );
  };
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <input
          type="text"
          aria-label="cu8 ファイル"
          className={`${inputClass} min-w-0 flex-1`}
          placeholder={t.native ? "cu8 ファイルのパス（このカードへドロップしても入る）" : "cu8 ファイルのパス"}
          value={device.path}
          onChange={(e) => setPath(e.target.value)}
          onBlur={t.native ? undefined : check}
        />
        {t.native && (
          <button type="button" className="rounded border border-neutral-600 px-2 py-0.5" onClick={pick}>
            選択…
          </button>
        )}
      </div>
      <PathNotes native={t.native} error={pathError} />
    </div>
  );
}

function ServerFields({
  radio,
  device,
  onChange,
}: {
  radio: RadioConfig;
  device: Extract<DeviceSelector, { type: "rtl_tcp" | "spy_server" }>;
  onChange: (r: RadioConfig) => void;
}) {
  const rtl = device.type === "rtl_tcp";
  const name = rtl ? "rtl_tcp" : "SpyServer";
  const set = (patch: Partial<typeof device>) => onChange({ ...radio, device: { ...device, ...patch } as DeviceSelector });
  return (
    <div className="flex flex-wrap items-center gap-2">
      <input
        type="text"
        aria-label={`${name} のホスト`}
        placeholder={rtl ? "ホスト（例 192.168.1.10）" : "ホスト（例 192.168.1.20）"}
        className={`${inputClass} w-56`}
        value={device.host}
        onChange={(e) => set({ host: e.target.value.trim() })}
      />
      <PortBox port={device.port} onPort={(port) => set({ port })} ariaLabel={`${name} のポート`} />
      {device.type === "rtl_tcp" && (
        <label className="flex items-center gap-1">
          <input
            type="checkbox"
            aria-label="チューナーを制御する"
            checked={device.control}
            onChange={(e) => set({ control: e.target.checked } as Partial<typeof device>)}
          />
          <HintTip text="切ると、このアプリからは周波数・窓幅・ゲインを送らず、受けるだけになる。1 本のドングルを複数の PC で共有するときは、1 台だけ入れる">
            チューナーを制御する
          </HintTip>
        </label>
      )}
    </div>
  );
}

function MonitoredChannels({ radio, presets, onChange }: { radio: RadioConfig; presets: readonly Preset[]; onChange: (r: RadioConfig) => void }) {
  const channels = presetChannels(radio, presets);
  const toggle = (c: Channel, on: boolean) =>
    onChange({ ...radio, monitored: on ? [...radio.monitored, c.id] : radio.monitored.filter((id) => id !== c.id) });
  return (
    <fieldset className="flex flex-col gap-0.5">
      <legend>
        監視するチャンネル <small className="text-neutral-400">（窓の外はグレー）</small>
      </legend>
      {channels.length === 0 ? (
        <div className="text-neutral-400">プリセットを選ぶと、監視する波が出ます</div>
      ) : (
        channels.map((c) => {
          const inside = inCaptureWindow(c, radio.center_hz ?? 0, radio.sample_rate ?? 0);
          const ticked = radio.monitored.includes(c.id);
          const text = (
            <span>
              {`${String(c.group ?? "")} ${kindText[c.kind ?? ""] ?? "データ"} ${c.direction === "up" ? "↑" : "↓"} `}
              <span className="font-mono tabular">{mhzText(c.freq_hz)}</span>
            </span>
          );
          return (
            <label key={c.id} className={`flex items-center gap-1 ${inside ? "" : "text-neutral-500"}`}>
              <input type="checkbox" checked={ticked} disabled={!inside && !ticked} onChange={(e) => toggle(c, e.target.checked)} />
              {inside ? text : <HintTip text="受信窓の外">{text}</HintTip>}
            </label>
          );
        })
      )}
    </fieldset>
  );
}

// The tuner gains of an attached RTL-SDR, asked again whenever its serial or its attachment changes.
function useRtlGains(device: DeviceSelector | undefined, connected: boolean): number[] {
  const t = getTransport();
  const serial = device?.type === "rtl_sdr" ? device.serial : null;
  const [gains, setGains] = useState<number[]>([]);
  useEffect(() => {
    setGains([]);
    if (!serial || !connected) return;
    let current = true;
    t.rtlGains(serial).then(
      (list) => {
        if (current) setGains(list);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [t, serial, connected]);
  return gains;
}

// A SoapySDR device's capabilities; gain elements it names that the receiver lacks get their defaults.
function useSoapyCaps(radio: RadioConfig, connected: boolean, onChange: (r: RadioConfig) => void): CapsState {
  const t = getTransport();
  const device = deviceOf(radio);
  const soapy = device?.type === "soapy" ? device : null;
  const identity = soapy ? JSON.stringify([soapy.driver, soapy.serial, argsKey("", soapy.args)]) : null;
  const [caps, setCaps] = useState<CapsState>({ state: "unknown" });
  const latest = useRef({ radio, onChange });
  latest.current = { radio, onChange };
  useEffect(() => {
    const sel = deviceOf(latest.current.radio);
    if (identity === null || sel?.type !== "soapy") {
      setCaps({ state: "unknown" });
      return;
    }
    setCaps({ state: "loading" });
    let current = true;
    t.soapyCaps(sel.driver, sel.serial === "" ? null : sel.serial, sel.args).then(
      (answer) => {
        if (!current) return;
        const c = answer;
        setCaps({ state: "known", caps: c });
        const { radio: r, onChange: change } = latest.current;
        const gain = r.gain as { type: string; elements?: Record<string, number> } | undefined;
        if (gain?.type !== "soapy") return;
        const elements = { ...(gain.elements ?? {}) };
        let added = false;
        for (const e of c.gains ?? [])
          if (!(e.name in elements)) {
            elements[e.name] = defaultGainValue(e);
            added = true;
          }
        if (added) change({ ...r, gain: { ...gain, elements: Object.fromEntries(Object.entries(elements).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) } });
      },
      () => {
        if (current) setCaps({ state: "failed" });
      },
    );
    return () => {
      current = false;
    };
  }, [t, identity, connected]);
  return caps;
}

export function RadioCard({ radio, devices, presets, errors, dropping, onChange, onRemove, working }: RadioCardProps) {
  const entries = entriesOf(devices);
  const device = deviceOf(radio);
  const selected = selectedOption(device, entries);
  const matched = matchDevice(device, entries);
  const connected = isConnected(device, entries);
  const network = device?.type === "rtl_tcp" || device?.type === "spy_server";
  const uncontrolled = device?.type === "rtl_tcp" && !device.control;
  const rtlGains = useRtlGains(device, connected);
  const caps = useSoapyCaps(radio, connected, onChange);
  const rateRanges: readonly RateRange[] | null =
    device?.type === "hack_rf" ? hackrfRateRanges : device?.type === "soapy" && caps.state === "known" ? caps.caps.rate_ranges : null;
  const known = presets.some((p) => p.id === radio.preset);
  const standard = presets.filter((p) => p.origin !== "user");
  const user = presets.filter((p) => p.origin === "user");
  return (
    <section
      data-radio-id={radio.id}
      aria-label={radio.label || radio.id}
      className={`flex flex-col gap-2 rounded border p-2 ${dropping ? "border-sky-400 bg-sky-950/40" : "border-neutral-700"}`}
    >
      <div className="flex flex-wrap items-center gap-2">
        <input
          type="text"
          aria-label="ラベル"
          className={`${inputClass} w-40`}
          value={radio.label ?? ""}
          onChange={(e) => onChange({ ...radio, label: e.target.value })}
        />
        <select
          aria-label="デバイス"
          className={`${selectClass} font-mono`}
          value={selected}
          onChange={(e) => onChange(withDeviceOption(radio, e.target.value, entries))}
        >
          {selected.startsWith("-/") && <option value={selected}>{`${selected.slice(2)}（未接続）`}</option>}
          {entries.map((e, i) => (
            <option key={i} value={optionValue(e, i)}>
              {e.unique === false ? `⚠ ${e.label}` : e.label}
            </option>
          ))}
          <option value={RTLTCP_OPTION}>rtl_tcp（ネットワーク）…</option>
          <option value={SPYSERVER_OPTION}>SpyServer（ネットワーク）…</option>
          <option value={CU8_OPTION}>cu8 ファイルを再生…</option>
        </select>
        {!network && (
          <span className={`rounded px-1.5 text-xs ${connected ? "bg-emerald-800 text-emerald-100" : "bg-neutral-700 text-neutral-200"}`}>
            {connected ? "接続中" : "未接続"}
          </span>
        )}
        <button type="button" className="ml-auto rounded border border-red-700 px-2 py-0.5 text-red-300" onClick={onRemove}>
          削除
        </button>
      </div>
      {matched >= 0 && entries[matched].unique === false && (
        <div className="text-red-400">同じシリアルの個体が複数あります。先頭の個体が開かれます</div>
      )}
      {device?.type === "cu8" && <Cu8Fields radio={radio} device={device} onChange={onChange} />}
      {(device?.type === "rtl_tcp" || device?.type === "spy_server") && <ServerFields radio={radio} device={device} onChange={onChange} />}
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-1">
          プリセット
          <select
            aria-label="プリセット"
            className={selectClass}
            value={radio.preset == null ? "" : known ? radio.preset : "\u0000missing"}
            onChange={(e) => {
              const p = presets.find((x) => x.id === e.target.value);
              if (p) onChange(applyPreset(radio, p));
            }}
          >
            <option value="">選択…</option>
            {radio.preset != null && !known && <option value={"\u0000missing"}>（見つからないプリセット）</option>}
            <optgroup label="標準">
              {standard.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </optgroup>
            {user.length > 0 && (
              <optgroup label="自分用">
                {user.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.label}
                  </option>
                ))}
              </optgroup>
            )}
          </select>
        </label>
        {working && <PresetControls radio={radio} presets={presets} working={working} />}
        <label className="flex items-center gap-1">
          中心周波数 [MHz]
          <NumberField
            ariaLabel="中心周波数 [MHz]"
            scale={1_000_000}
            value={radio.center_hz ?? 0}
            onValue={(center_hz) => onChange({ ...radio, center_hz })}
          />
        </label>
        <label className="flex items-center gap-1">
          窓幅
          <select
            aria-label="窓幅"
            className={selectClass}
            value={String(radio.sample_rate ?? "")}
            onChange={(e) => onChange({ ...radio, sample_rate: Number(e.target.value) })}
          >
            {!sampleRateChoices.includes(radio.sample_rate as (typeof sampleRateChoices)[number]) && (
              <option value={String(radio.sample_rate ?? "")}>{radio.sample_rate ? windowLabel(radio.sample_rate) : "—"}</option>
            )}
            {sampleRateChoices.map((r) => {
              const plan = rateRanges ? planSampleRate(r, rateRanges) : null;
              return (
                <option key={r} value={String(r)} disabled={device?.type === "soapy" && rateRanges !== null && plan === null}>
                  {windowLabel(r) + (rateRanges ? planLabel(plan) : "")}
                </option>
              );
            })}
          </select>
        </label>
        <label className="flex items-center gap-1">
          <HintTip text="rtl_sdr の -p と同じ向き。信号が本来の位置より高く見えるときは負">周波数補正 [ppm]</HintTip>
          <NumberField
            ariaLabel="周波数補正"
            value={typeof radio.ppm === "number" ? radio.ppm : 0}
            disabled={uncontrolled}
            onValue={(ppm) => onChange({ ...radio, ppm })}
          />
        </label>
      </div>
      <GainPanel radio={radio} onChange={onChange} rtlGains={rtlGains} caps={caps} connected={connected} uncontrolled={uncontrolled} />
      <MonitoredChannels radio={radio} presets={presets} onChange={onChange} />
      {errors.length > 0 && (
        <ul className="text-red-400">
          {errors.map((e, i) => (
            <li key={i}>{e}</li>
          ))}
        </ul>
      )}
    </section>
  );
}
