// How a receiver's device selector, its gain model and the listed devices fit together: option values of the
// device box, identity keys, the gain model a device kind gets, and a new receiver's defaults.

import type { AppConfig, DeviceList, ListedDevice, RadioConfig } from "./transport";

export type DeviceSelector =
  | { type: "rtl_sdr"; serial: string }
  | { type: "hack_rf"; serial: string }
  | { type: "airspy"; serial: string }
  | { type: "cu8"; path: string }
  | { type: "soapy"; driver: string; serial: string; args: Record<string, string> }
  | { type: "rtl_tcp"; host: string; port: number; control: boolean; launch_driver?: boolean }
  | { type: "spy_server"; host: string; port: number };

export type RtlGain = { mode: "auto" } | { mode: "manual_db"; db: number };

export type GainConfig =
  | { type: "rtl_sdr"; gain: RtlGain; bias_t: boolean; direct_sampling: boolean }
  | { type: "hack_rf"; amp: boolean; lna_db: number; vga_db: number; bias_t: boolean }
  | { type: "airspy"; lna: number; mixer: number; vga: number; lna_agc: boolean; mixer_agc: boolean; bias_t: boolean }
  | { type: "soapy"; agc: boolean; elements: Record<string, number>; bias_t: boolean }
  | { type: "spy_server"; gain: number }
  | { type: "none" };

export type DeviceEntry = ListedDevice;

export const CU8_OPTION = "cu8:";
export const RTLTCP_OPTION = "rtltcp:";
export const SPYSERVER_OPTION = "spyserver:";

export function deviceOf(radio: RadioConfig): DeviceSelector | undefined {
  return radio.device as DeviceSelector | undefined;
}

export function gainOf(radio: RadioConfig): GainConfig | undefined {
  return radio.gain as GainConfig | undefined;
}

export function entriesOf(list: DeviceList): DeviceEntry[] {
  return list.devices;
}

const kindDriver: Record<string, string> = { rtl_sdr: "rtlsdr", hack_rf: "hackrf", airspy: "airspy" };
const usbKinds = new Set(["rtl_sdr", "hack_rf", "airspy"]);

export function argsKey(serial: string, args: Record<string, string> | undefined): string {
  if (serial !== "") return `serial=${serial}`;
  const a = args ?? {};
  if (a.uri !== undefined) return `uri=${a.uri}`;
  return Object.keys(a)
    .sort()
    .map((k) => `${k}=${a[k]}`)
    .join(",");
}

export function optionValue(entry: DeviceEntry, index: number): string {
  if (entry.driver === "soapy") return `${index}/soapy:${entry.soapy_driver ?? ""}:${argsKey(entry.serial, entry.args)}`;
  return `${index}/${entry.driver}:${entry.serial}`;
}

const directDrivers = new Set(["rtlsdr", "hackrf", "airspy"]);

function soapyIdentity(driver: string, serial: string, args: Record<string, string> | undefined): string {
  // A dongle reached through SoapySDR is the same dongle as when it is listed directly.
  if (directDrivers.has(driver) && serial !== "") return `${driver}:${serial}`;
  return `soapy:${driver}:${argsKey(serial, args)}`;
}

export function entryIdentity(entry: DeviceEntry): string {
  if (entry.driver === "soapy") return soapyIdentity(entry.soapy_driver ?? "", entry.serial, entry.args);
  return `${entry.driver}:${entry.serial}`;
}

export function selectorIdentity(sel: DeviceSelector | undefined): string | null {
  if (!sel) return null;
  if (sel.type === "soapy") return soapyIdentity(sel.driver, sel.serial, sel.args);
  if (sel.type === "rtl_sdr" || sel.type === "hack_rf" || sel.type === "airspy") return `${kindDriver[sel.type]}:${sel.serial}`;
  return null;
}

// The position of the first listed entry that is this receiver's device, or -1.
export function matchDevice(sel: DeviceSelector | undefined, entries: readonly DeviceEntry[]): number {
  if (!sel) return -1;
  if (sel.type === "soapy") {
    const key = argsKey(sel.serial, sel.args);
    return entries.findIndex((e) => e.driver === "soapy" && (e.soapy_driver ?? "") === sel.driver && argsKey(e.serial, e.args) === key);
  }
  if (usbKinds.has(sel.type)) {
    const serial = (sel as { serial: string }).serial;
    return entries.findIndex((e) => e.driver === kindDriver[sel.type] && e.serial === serial);
  }
  return -1;
}

export function isConnected(sel: DeviceSelector | undefined, entries: readonly DeviceEntry[]): boolean {
  if (sel && (sel.type === "cu8" || sel.type === "rtl_tcp" || sel.type === "spy_server")) return true;
  return matchDevice(sel, entries) >= 0;
}

export function selectedOption(sel: DeviceSelector | undefined, entries: readonly DeviceEntry[]): string {
  if (!sel || sel.type === "cu8") return CU8_OPTION;
  if (sel.type === "rtl_tcp") return RTLTCP_OPTION;
  if (sel.type === "spy_server") return SPYSERVER_OPTION;
  const i = matchDevice(sel, entries);
  if (i >= 0) return optionValue(entries[i], i);
  if (sel.type === "soapy") return `-/soapy:${sel.driver}:${argsKey(sel.serial, sel.args)}`;
  return `-/${kindDriver[sel.type]}:${sel.serial}`;
}

export function selectorFromOption(value: string, current: DeviceSelector | undefined, entries: readonly DeviceEntry[]): DeviceSelector {
  if (value === CU8_OPTION) return { type: "cu8", path: "" };
  if (value === RTLTCP_OPTION)
    return current?.type === "rtl_tcp" ? current : { type: "rtl_tcp", host: "", port: 1234, control: true };
  if (value === SPYSERVER_OPTION) return current?.type === "spy_server" ? current : { type: "spy_server", host: "", port: 5555 };
  const slash = value.indexOf("/");
  const pos = value.slice(0, slash);
  const rest = value.slice(slash + 1);
  if (rest.startsWith("soapy:")) {
    const entry = /^\d+$/.test(pos) ? entries[Number(pos)] : undefined;
    if (!entry) return current ?? { type: "cu8", path: "" };
    return { type: "soapy", driver: entry.soapy_driver ?? "", serial: entry.serial, args: { ...(entry.args ?? {}) } };
  }
  const colon = rest.indexOf(":");
  const driver = colon < 0 ? rest : rest.slice(0, colon);
  const serial = colon < 0 ? "" : rest.slice(colon + 1);
  if (driver === "airspy") return { type: "airspy", serial };
  if (driver === "hackrf") return { type: "hack_rf", serial };
  return { type: "rtl_sdr", serial };
}

function freshGain(sel: DeviceSelector): GainConfig {
  switch (sel.type) {
    case "soapy":
      return { type: "soapy", agc: false, elements: {}, bias_t: false };
    case "rtl_sdr":
    case "rtl_tcp":
      return { type: "rtl_sdr", gain: { mode: "manual_db", db: 40.2 }, bias_t: false, direct_sampling: false };
    case "spy_server":
      return { type: "spy_server", gain: 10 };
    case "airspy":
      return { type: "airspy", lna: 8, mixer: 8, vga: 8, lna_agc: false, mixer_agc: false, bias_t: false };
    case "hack_rf":
      return { type: "hack_rf", amp: false, lna_db: 32, vga_db: 20, bias_t: false };
    case "cu8":
      return { type: "none" };
  }
}

// The gain model the new device gets: the current one where it still fits the device, else the kind's defaults.
export function defaultGainFor(next: DeviceSelector, prev?: DeviceSelector, gain?: GainConfig): GainConfig {
  if (gain) {
    switch (next.type) {
      case "soapy":
        if (gain.type === "soapy" && prev?.type === "soapy" && prev.driver === next.driver) return gain;
        break;
      case "rtl_sdr":
      case "rtl_tcp":
        if (gain.type === "rtl_sdr") return gain;
        break;
      case "spy_server":
      case "airspy":
      case "hack_rf":
        if (gain.type === next.type) return gain;
        break;
      case "cu8":
        break;
    }
  }
  return freshGain(next);
}

// A receiver switched to the device of an option of the device box.
export function withDeviceOption(radio: RadioConfig, value: string, entries: readonly DeviceEntry[]): RadioConfig {
  const prev = deviceOf(radio);
  const device = selectorFromOption(value, prev, entries);
  const oldGain = gainOf(radio);
  const gain = defaultGainFor(device, prev, oldGain);
  const out: RadioConfig = { ...radio, device, gain };
  if (gain !== oldGain && radio.gain_auto) out.gain_auto = false;
  return out;
}

export function newRadio(config: AppConfig, devices: DeviceList, nowMs: number): RadioConfig {
  const entries = entriesOf(devices);
  const used = new Set(config.radios.map((r) => selectorIdentity(deviceOf(r))).filter((k): k is string => k !== null));
  const direct = new Set(entries.filter((e) => e.driver !== "soapy").map(entryIdentity));
  const i = entries.findIndex((e) => {
    const key = entryIdentity(e);
    if (used.has(key)) return false;
    return !(e.driver === "soapy" && direct.has(key));
  });
  const device: DeviceSelector = i >= 0 ? selectorFromOption(optionValue(entries[i], i), undefined, entries) : { type: "cu8", path: "" };
  return {
    id: `r${nowMs}`,
    label: config.radios.length === 0 ? "下り" : "上り",
    device,
    center_hz: 352526250,
    sample_rate: 1024000,
    ppm: 0,
    gain: freshGain(device),
    gain_auto: false,
    preset: null,
    monitored: [],
  };
}

// 352526250 → "352.52625", 352000000 → "352.0".
export function mhzText(hz: number): string {
  const t = (hz / 1_000_000).toFixed(6).replace(/0+$/, "");
  return t.endsWith(".") ? `${t}0` : t;
}

// "256 ksps", "1.024 Msps".
export function windowLabel(rate: number): string {
  return rate >= 1_000_000 ? `${(rate / 1_000_000).toFixed(3)} Msps` : `${rate / 1000} ksps`;
}
