import { describe, expect, it } from "vitest";
import { deepEqual } from "./deepEqual";
import {
  defaultGainFor,
  entryIdentity,
  mhzText,
  newRadio,
  optionValue,
  selectedOption,
  selectorIdentity,
  windowLabel,
  withDeviceOption,
  type DeviceEntry,
  type DeviceSelector,
} from "./radioDevices";
import type { AppConfig, DeviceList, RadioConfig } from "./transport";
import { defaultConfig } from "../stores/defaultConfig";

const rtl = (serial: string, unique = true): DeviceEntry => ({ driver: "rtlsdr", serial, label: `RTL ${serial}`, unique });
const soapy = (soapy_driver: string, serial: string, args: Record<string, string> = {}): DeviceEntry => ({
  driver: "soapy",
  serial,
  label: `Soapy ${soapy_driver}`,
  unique: true,
  soapy_driver,
  args,
});

describe("option values and identity keys", () => {
  it.each<[string, DeviceEntry, number, string, string]>([
    ["a direct dongle", rtl("00000001"), 0, "0/rtlsdr:00000001", "rtlsdr:00000001"],
    ["an Airspy", { driver: "airspy", serial: "A1", label: "", unique: true }, 3, "3/airspy:A1", "airspy:A1"],
    ["a dongle through SoapySDR", soapy("rtlsdr", "00000001", { serial: "00000001" }), 1, "1/soapy:rtlsdr:serial=00000001", "rtlsdr:00000001"],
    ["a SoapySDR device by uri", soapy("plutosdr", "", { uri: "ip:pluto.local", label: "x" }), 2, "2/soapy:plutosdr:uri=ip:pluto.local", "soapy:plutosdr:uri=ip:pluto.local"],
    ["a SoapySDR device by sorted args", soapy("remote", "", { z: "1", a: "2" }), 0, "0/soapy:remote:a=2,z=1", "soapy:remote:a=2,z=1"],
    ["a SoapySDR HackRF without serial", soapy("hackrf", "", { device: "0" }), 0, "0/soapy:hackrf:device=0", "soapy:hackrf:device=0"],
  ])("%s", (_, entry, i, option, identity) => {
    expect(optionValue(entry, i)).toBe(option);
    expect(entryIdentity(entry)).toBe(identity);
  });

  it.each<[DeviceSelector, string | null]>([
    [{ type: "hack_rf", serial: "hx" }, "hackrf:hx"],
    [{ type: "soapy", driver: "airspy", serial: "9", args: {} }, "airspy:9"],
    [{ type: "cu8", path: "/a.cu8" }, null],
    [{ type: "rtl_tcp", host: "h", port: 1, control: true }, null],
    [{ type: "spy_server", host: "h", port: 1 }, null],
  ])("receiver key of %j", (sel, key) => {
    expect(selectorIdentity(sel)).toBe(key);
  });

  it("an unplugged dongle keeps its own option, a plugged one the list's", () => {
    const sel: DeviceSelector = { type: "rtl_sdr", serial: "00000001" };
    expect(selectedOption(sel, [])).toBe("-/rtlsdr:00000001");
    expect(selectedOption(sel, [rtl("X"), rtl("00000001")])).toBe("1/rtlsdr:00000001");
    expect(selectedOption({ type: "soapy", driver: "lime", serial: "", args: { a: "1" } }, [])).toBe("-/soapy:lime:a=1");
  });
});

function radio(device: DeviceSelector, gain: unknown, extra: Partial<RadioConfig> = {}): RadioConfig {
  return { id: "r1", label: "下り", device, gain, monitored: [], ...extra };
}

describe("switching devices", () => {
  const airspyGain = { type: "airspy", lna: 3, mixer: 4, vga: 5, lna_agc: true, mixer_agc: false, bias_t: true };
  const entries: DeviceEntry[] = [
    { driver: "airspy", serial: "A1", label: "", unique: true },
    { driver: "airspy", serial: "A2", label: "", unique: true },
    { driver: "hackrf", serial: "H1", label: "", unique: true },
    soapy("lime", "L1"),
    soapy("lime", "L2"),
    soapy("pluto", "P1"),
  ];

  it("Airspy to Airspy keeps the gain and the app's automatic gain", () => {
    const r = withDeviceOption(radio({ type: "airspy", serial: "A1" }, airspyGain, { gain_auto: true }), "1/airspy:A2", entries);
    expect(r.device).toEqual({ type: "airspy", serial: "A2" });
    expect(r.gain).toBe(airspyGain);
    expect(r.gain_auto).toBe(true);
  });

  it("Airspy to HackRF takes the HackRF defaults and turns the app's automatic gain off", () => {
    const r = withDeviceOption(radio({ type: "airspy", serial: "A1" }, airspyGain, { gain_auto: true }), "2/hackrf:H1", entries);
    expect(r.device).toEqual({ type: "hack_rf", serial: "H1" });
    expect(r.gain).toEqual({ type: "hack_rf", amp: false, lna_db: 32, vga_db: 20, bias_t: false });
    expect(r.gain_auto).toBe(false);
  });

  it("SoapySDR keeps its gain for the same driver and resets it for another", () => {
    const g = { type: "soapy", agc: true, elements: { LNA: 20 }, bias_t: false };
    const start = radio({ type: "soapy", driver: "lime", serial: "L1", args: {} }, g);
    expect(withDeviceOption(start, "4/soapy:lime:serial=L2", entries).gain).toBe(g);
    const other = withDeviceOption(start, "5/soapy:pluto:serial=P1", entries);
    expect(other.device).toEqual({ type: "soapy", driver: "pluto", serial: "P1", args: {} });
    expect(other.gain).toEqual({ type: "soapy", agc: false, elements: {}, bias_t: false });
  });

  it("choosing the unplugged option again changes nothing", () => {
    const g = { type: "rtl_sdr", gain: { mode: "auto" }, bias_t: true, direct_sampling: false };
    const start = radio({ type: "rtl_sdr", serial: "00000001" }, g);
    const r = withDeviceOption(start, "-/rtlsdr:00000001", []);
    expect(r.device).toEqual(start.device);
    expect(r.gain).toBe(g);
    const s = radio({ type: "soapy", driver: "lime", serial: "", args: { a: "1" } }, { type: "soapy", agc: false, elements: {}, bias_t: false });
    expect(withDeviceOption(s, "-/soapy:lime:a=1", []).device).toBe(s.device);
  });

  it.each<[string, DeviceSelector | null, DeviceSelector]>([
    ["cu8:", null, { type: "cu8", path: "" }],
    ["rtltcp:", null, { type: "rtl_tcp", host: "", port: 1234, control: true }],
    ["rtltcp:", { type: "rtl_tcp", host: "h", port: 7, control: false }, { type: "rtl_tcp", host: "h", port: 7, control: false }],
    ["spyserver:", null, { type: "spy_server", host: "", port: 5555 }],
    ["spyserver:", { type: "spy_server", host: "s", port: 9 }, { type: "spy_server", host: "s", port: 9 }],
  ])("option %s from %j", (value, current, want) => {
    const r = withDeviceOption(radio(current ?? { type: "airspy", serial: "A1" }, airspyGain), value, entries);
    expect(r.device).toEqual(want);
  });

  it.each<[DeviceSelector, unknown]>([
    [{ type: "rtl_tcp", host: "", port: 1, control: true }, { type: "rtl_sdr", gain: { mode: "manual_db", db: 40.2 }, bias_t: false, direct_sampling: false }],
    [{ type: "spy_server", host: "", port: 1 }, { type: "spy_server", gain: 10 }],
    [{ type: "airspy", serial: "" }, { type: "airspy", lna: 8, mixer: 8, vga: 8, lna_agc: false, mixer_agc: false, bias_t: false }],
    [{ type: "cu8", path: "" }, { type: "none" }],
  ])("defaults for %j", (sel, gain) => {
    expect(defaultGainFor(sel, undefined, undefined)).toEqual(gain);
  });

  it("an RTL-SDR gain stays when going to an rtl_tcp server; a file never keeps one", () => {
    const g = { type: "rtl_sdr" as const, gain: { mode: "auto" as const }, bias_t: true, direct_sampling: false };
    expect(defaultGainFor({ type: "rtl_tcp", host: "", port: 1, control: true }, { type: "rtl_sdr", serial: "" }, g)).toBe(g);
    expect(defaultGainFor({ type: "cu8", path: "" }, undefined, { type: "none" })).toEqual({ type: "none" });
  });
});

describe("newRadio", () => {
  const config = (radios: RadioConfig[]): AppConfig => ({ ...defaultConfig, radios });
  const list = (devices: DeviceEntry[]): DeviceList => ({ devices: devices as never, errors: [] });

  it("takes the attached devices in list order, never one in use, and skips a SoapySDR twin", () => {
    const devices = list([soapy("rtlsdr", "B", { serial: "B" }), rtl("A"), rtl("B"), soapy("lime", "L")]);
    let c = config([]);
    const seen: unknown[] = [];
    for (let i = 0; i < 4; i++) {
      const r = newRadio(c, devices, 1000 + i);
      seen.push(r.device);
      c = config([...c.radios, r]);
    }
    expect(seen).toEqual([
      { type: "rtl_sdr", serial: "A" },
      { type: "rtl_sdr", serial: "B" },
      { type: "soapy", driver: "lime", serial: "L", args: {} },
      { type: "cu8", path: "" },
    ]);
    expect(c.radios.map((r) => r.label)).toEqual(["下り", "上り", "上り", "上り"]);
    expect(c.radios[3].gain).toEqual({ type: "none" });
    expect(c.radios[0].gain).toEqual({ type: "rtl_sdr", gain: { mode: "manual_db", db: 40.2 }, bias_t: false, direct_sampling: false });
  });

  it("an IQ file when nothing is attached, with the fixed defaults", () => {
    expect(newRadio(config([]), list([]), 1734307200123)).toEqual({
      id: "r1734307200123",
      label: "下り",
      device: { type: "cu8", path: "" },
      center_hz: 352526250,
      sample_rate: 1024000,
      ppm: 0,
      gain: { type: "none" },
      gain_auto: false,
      preset: null,
      monitored: [],
    });
  });

  it("a dongle used through SoapySDR counts as used when listed directly", () => {
    const used = config([radio({ type: "soapy", driver: "rtlsdr", serial: "A", args: { serial: "A" } }, null)]);
    expect(newRadio(used, list([rtl("A"), rtl("C")]), 1).device).toEqual({ type: "rtl_sdr", serial: "C" });
  });
});

describe("texts", () => {
  it.each([
    [352526250, "352.52625"],
    [352000000, "352.0"],
    [158125000, "158.125"],
    [1, "0.000001"],
  ])("mhzText(%d) = %s", (hz, text) => {
    expect(mhzText(hz)).toBe(text);
  });

  it.each([
    [256000, "256 ksps"],
    [1024000, "1.024 Msps"],
    [1536000, "1.536 Msps"],
    [2048000, "2.048 Msps"],
  ])("windowLabel(%d) = %s", (rate, text) => {
    expect(windowLabel(rate)).toBe(text);
  });
});

describe("deepEqual", () => {
  it.each<[unknown, unknown, boolean]>([
    [{ a: 1, b: [1, { c: 2 }] }, { b: [1, { c: 2 }], a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [[1, 2], [2, 1], false],
    [[], {}, false],
    [{ 0: 1 }, [1], false],
    [null, {}, false],
    [null, null, true],
    [{ a: null }, { a: null }, true],
    ["1", 1, false],
  ])("%j vs %j", (a, b, eq) => {
    expect(deepEqual(a, b)).toBe(eq);
    expect(deepEqual(b, a)).toBe(eq);
  });
});
