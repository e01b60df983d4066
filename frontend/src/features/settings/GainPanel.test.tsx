import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import type { DeviceList, RadioConfig } from "../../lib/transport";
import { deferred, installTransport, settle } from "../../testing/fakeTransport";
import { RadioCard } from "./RadioCard";
import SettingsPage, { soapyStatusText } from "./SettingsPage";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";

let latest: RadioConfig;

function Card({ initial, devices = { devices: [], errors: [] } }: { initial: RadioConfig; devices?: DeviceList }) {
  const [radio, setRadio] = useState(initial);
  latest = radio;
  return <RadioCard radio={radio} devices={devices} presets={[]} errors={[]} dropping={false} onChange={setRadio} onRemove={() => {}} />;
}

const rtlGain = (gain: unknown = { mode: "manual_db", db: 40.2 }) => ({ type: "rtl_sdr", gain, bias_t: false, direct_sampling: false });
const make = (device: unknown, gain: unknown, extra: Partial<RadioConfig> = {}): RadioConfig => ({
  id: "r1",
  label: "下り",
  device,
  center_hz: 352526250,
  sample_rate: 1024000,
  ppm: 0,
  gain,
  preset: null,
  monitored: [],
  ...extra,
});
const dongle = (serial: string): DeviceList => ({ devices: [{ driver: "rtlsdr", serial, label: serial, unique: true }], errors: [] });
const options = (name: string) => within(screen.getByRole("combobox", { name })).getAllByRole("option");

describe("RTL-SDR gain", () => {
  it.each<[string, unknown, boolean | undefined, string, string | null]>([
    ["tuner AGC", { mode: "auto" }, false, "agc", null],
    ["app mode", { mode: "manual_db", db: 40.2 }, true, "app", "自動のときの上限"],
    ["manual", { mode: "manual_db", db: 12.5 }, undefined, "manual", "チューナーゲイン"],
  ])("shows %s", (_, g, auto, mode, level) => {
    installTransport();
    render(<Card initial={make({ type: "rtl_sdr", serial: "" }, rtlGain(g), { gain_auto: auto })} />);
    expect(screen.getByRole("combobox", { name: "ゲインの調整" })).toHaveValue(mode);
    if (level) expect(screen.getByRole("combobox", { name: level })).toBeInTheDocument();
    else expect(screen.queryByRole("combobox", { name: "チューナーゲイン" })).toBeNull();
  });

  it("switches modes, keeping the manual value and starting at 40.2", () => {
    installTransport();
    render(<Card initial={make({ type: "rtl_sdr", serial: "" }, rtlGain({ mode: "auto" }))} />);
    const mode = screen.getByRole("combobox", { name: "ゲインの調整" });
    fireEvent.change(mode, { target: { value: "app" } });
    expect(latest).toMatchObject({ gain: { gain: { mode: "manual_db", db: 40.2 } }, gain_auto: true });
    expect(screen.getByText("いまのゲインの値が、自動のときの上限になります")).toBeInTheDocument();
    fireEvent.change(screen.getByRole("combobox", { name: "自動のときの上限" }), { target: { value: "49.6" } });
    fireEvent.change(mode, { target: { value: "manual" } });
    expect(latest).toMatchObject({ gain: { gain: { mode: "manual_db", db: 49.6 } }, gain_auto: false });
    fireEvent.change(mode, { target: { value: "agc" } });
    expect(latest).toMatchObject({ gain: { gain: { mode: "auto" } }, gain_auto: false });
  });

  it("offers the built-in 29 gains for a dongle that is not attached", () => {
    const h = installTransport({ rtlGains: async () => [1, 2] });
    render(<Card initial={make({ type: "rtl_sdr", serial: "00000001" }, rtlGain())} />);
    const list = options("チューナーゲイン");
    expect(list).toHaveLength(29);
    expect(list[0]).toHaveTextContent("0.0 dB");
    expect(list[28]).toHaveTextContent("49.6 dB");
    expect(screen.getByRole("combobox", { name: "チューナーゲイン" })).toHaveDisplayValue("40.2 dB");
    expect(h.t.rtlGains).not.toHaveBeenCalled();
  });

  it("asks an attached dongle for its gains and drops a late answer for an older serial", async () => {
    const asked: Record<string, ReturnType<typeof deferred<number[]>>> = {};
    const h = installTransport({
      rtlGains: (serial: string) => {
        asked[serial] = deferred<number[]>();
        return asked[serial].promise;
      },
    });
    const devices: DeviceList = { devices: [...dongle("A").devices, ...dongle("B").devices], errors: [] };
    render(<Card initial={make({ type: "rtl_sdr", serial: "A" }, rtlGain())} devices={devices} />);
    fireEvent.change(screen.getByRole("combobox", { name: "デバイス" }), { target: { value: "1/rtlsdr:B" } });
    await act(async () => asked.B.resolve([0, 10.5, 40.2]));
    await act(async () => asked.A.resolve([1, 2, 3, 4, 5]));
    expect(options("チューナーゲイン").map((o) => o.textContent)).toEqual(["0.0 dB", "10.5 dB", "40.2 dB"]);
    expect(h.t.rtlGains).toHaveBeenCalledTimes(2);
  });

  it("falls back to the built-in table when the dongle cannot be asked", async () => {
    installTransport({ rtlGains: async () => Promise.reject("usb_open failed") });
    render(<Card initial={make({ type: "rtl_sdr", serial: "A" }, rtlGain())} devices={dongle("A")} />);
    await act(settle);
    expect(options("チューナーゲイン")).toHaveLength(29);
  });

  it("disables everything for an rtl_tcp server that is not controlled", () => {
    installTransport();
    render(<Card initial={make({ type: "rtl_tcp", host: "h", port: 1234, control: false }, rtlGain())} />);
    for (const name of ["ゲインの調整", "チューナーゲイン"]) expect(screen.getByRole("combobox", { name })).toBeDisabled();
    for (const name of ["バイアスT", "ダイレクトサンプリング"]) expect(screen.getByRole("checkbox", { name })).toBeDisabled();
    expect(screen.getByText(/チューナーの設定は、制御している PC に従います。/)).toHaveClass("text-amber-400");
  });
});

describe("Airspy, HackRF and SpyServer gain", () => {
  it("Airspy sliders, with LNA and MIX disabled under their AGC", () => {
    installTransport();
    const g = { type: "airspy", lna: 8, mixer: 8, vga: 8, lna_agc: false, mixer_agc: true, bias_t: false };
    render(<Card initial={make({ type: "airspy", serial: "" }, g)} />);
    const lna = screen.getByRole("slider", { name: "LNA" });
    expect([lna.getAttribute("min"), lna.getAttribute("max"), lna.getAttribute("step")]).toEqual(["0", "14", "1"]);
    expect(screen.getByRole("slider", { name: "MIX" })).toHaveAttribute("max", "15");
    expect(screen.getByRole("slider", { name: "MIX" })).toBeDisabled();
    expect(screen.getByRole("slider", { name: "VGA" })).toBeEnabled();
    expect(screen.getByText("8 / 14")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("checkbox", { name: "LNA 自動" }));
    expect(screen.getByRole("slider", { name: "LNA" })).toBeDisabled();
    fireEvent.change(screen.getByRole("slider", { name: "VGA" }), { target: { value: "12" } });
    expect(latest.gain).toMatchObject({ vga: 12, lna_agc: true });
  });

  it("HackRF sliders in their steps", () => {
    installTransport();
    const g = { type: "hack_rf", amp: false, lna_db: 32, vga_db: 20, bias_t: false };
    render(<Card initial={make({ type: "hack_rf", serial: "" }, g)} />);
    const lna = screen.getByRole("slider", { name: "LNA" });
    const vga = screen.getByRole("slider", { name: "VGA" });
    expect([lna.getAttribute("max"), lna.getAttribute("step"), vga.getAttribute("max"), vga.getAttribute("step")]).toEqual(["40", "8", "62", "2"]);
    expect(screen.getByText("32 dB")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("checkbox", { name: "AMP" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "自動（アプリが調整）" }));
    expect(latest).toMatchObject({ gain: { amp: true }, gain_auto: true });
  });

  it.each([
    ["12.6", 13],
    ["60", 50],
    ["-3", 0],
  ])("SpyServer step %s is stored as %d", (typed, stored) => {
    installTransport();
    render(<Card initial={make({ type: "spy_server", host: "h", port: 5555 }, { type: "spy_server", gain: 10 })} />);
    fireEvent.change(screen.getByRole("textbox", { name: "ゲインの段" }), { target: { value: typed } });
    expect(latest.gain).toEqual({ type: "spy_server", gain: stored });
  });

  it("an IQ file has no gain controls", () => {
    installTransport();
    render(<Card initial={make({ type: "cu8", path: "" }, { type: "none" })} />);
    expect(screen.queryByRole("checkbox", { name: "自動（アプリが調整）" })).toBeNull();
    expect(screen.queryByRole("slider")).toBeNull();
  });
});

describe("window plans", () => {
  it("labels every window of a HackRF and leaves all usable", () => {
    installTransport();
    render(<Card initial={make({ type: "hack_rf", serial: "" }, { type: "hack_rf", amp: false, lna_db: 32, vga_db: 20, bias_t: false })} />);
    const list = options("窓幅");
    expect(list.map((o) => o.textContent)).toEqual([
      "256 ksps（HW 2.048 M → 1/8）",
      "1.024 Msps（HW 2.048 M → 1/2）",
      "1.536 Msps（HW 3.072 M → 1/2）",
      "2.048 Msps",
    ]);
    expect(list.every((o) => !(o as HTMLOptionElement).disabled)).toBe(true);
  });
});

const soapyDevices: DeviceList = {
  devices: [
    { driver: "soapy", serial: "S1", label: "Lime S1", unique: true, soapy_driver: "lime", args: { serial: "S1" } },
    { driver: "soapy", serial: "S2", label: "Lime S2", unique: true, soapy_driver: "lime", args: { serial: "S2" } },
  ],
  errors: [],
};
const soapyGain = (elements: Record<string, number> = {}, agc = false) => ({ type: "soapy", agc, elements, bias_t: false });
const caps = {
  gains: [
    { name: "TIA", min_db: 0, max_db: 12, step_db: 0 },
    { name: "LNA", min_db: 0, max_db: 30, step_db: 1 },
  ],
  has_agc: true,
  rate_ranges: [
    [256000, 256000],
    [2000001, 2000001],
  ],
  bias_t: true,
};

describe("SoapySDR gain", () => {
  it("fills in the missing elements at their defaults, one slider each, and plans the windows", async () => {
    installTransport({ soapyCaps: async () => caps });
    render(<Card initial={make({ type: "soapy", driver: "lime", serial: "S1", args: { serial: "S1" } }, soapyGain({ LNA: 20 }))} devices={soapyDevices} />);
    expect(screen.getByText("ゲインの項目を取得中…")).toBeInTheDocument();
    await act(settle);
    expect(latest.gain).toEqual(soapyGain({ LNA: 20, TIA: 6 }));
    expect(screen.getAllByRole("slider").map((s) => s.getAttribute("aria-label"))).toEqual(["TIA", "LNA"]);
    expect(screen.getByRole("slider", { name: "TIA" })).toHaveAttribute("step", "0.5");
    expect(screen.getByText("20 dB")).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: "バイアスT" })).toBeInTheDocument();
    const windows = options("窓幅") as HTMLOptionElement[];
    expect(windows.map((o) => [o.textContent, o.disabled])).toEqual([
      ["256 ksps", false],
      ["1.024 Msps（この機種では使えない）", true],
      ["1.536 Msps（この機種では使えない）", true],
      ["2.048 Msps（この機種では使えない）", true],
    ]);
  });

  it("device AGC and the app's automatic gain switch each other off", async () => {
    installTransport({ soapyCaps: async () => caps });
    render(<Card initial={make({ type: "soapy", driver: "lime", serial: "S1", args: { serial: "S1" } }, soapyGain({ LNA: 1, TIA: 1 }))} devices={soapyDevices} />);
    await act(settle);
    fireEvent.click(screen.getByRole("checkbox", { name: "自動（アプリが調整）" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "デバイスの AGC" }));
    expect(latest).toMatchObject({ gain: { agc: true }, gain_auto: false });
    expect(screen.getByRole("slider", { name: "LNA" })).toBeDisabled();
    fireEvent.click(screen.getByRole("checkbox", { name: "自動（アプリが調整）" }));
    expect(latest).toMatchObject({ gain: { agc: false }, gain_auto: true });
  });

  it.each<[string, Record<string, number>, string[], string | null]>([
    ["boxes for the stored elements", { LNA: 20, PGA: 3 }, ["LNA", "PGA"], null],
    ["the amber text without elements", {}, [], "ゲインの項目を取得できない"],
  ])("without capabilities: %s", async (_, elements, boxes, text) => {
    installTransport({ soapyCaps: async () => Promise.reject("このデバイスは使用中で、能力をまだ読めていない") });
    render(<Card initial={make({ type: "soapy", driver: "lime", serial: "S1", args: { serial: "S1" } }, soapyGain(elements))} devices={soapyDevices} />);
    await act(settle);
    expect(screen.queryAllByRole("textbox").filter((b) => boxes.includes(b.getAttribute("aria-label") ?? "")).map((b) => b.getAttribute("aria-label"))).toEqual(boxes);
    if (text) expect(screen.getByText(text)).toHaveClass("text-amber-400");
    if (boxes.length > 0) {
      fireEvent.change(screen.getByRole("textbox", { name: "PGA" }), { target: { value: "4.5" } });
      expect(latest.gain).toEqual(soapyGain({ LNA: 20, PGA: 4.5 }));
    }
  });

  it("drops the answer about a device the card has moved away from", async () => {
    const asked: { serial: string | null; d: ReturnType<typeof deferred<unknown>> }[] = [];
    installTransport({
      soapyCaps: (_driver: string, serial: string | null) => {
        const d = deferred<unknown>();
        asked.push({ serial, d });
        return d.promise;
      },
    });
    render(<Card initial={make({ type: "soapy", driver: "lime", serial: "S1", args: { serial: "S1" } }, soapyGain())} devices={soapyDevices} />);
    fireEvent.change(screen.getByRole("combobox", { name: "デバイス" }), { target: { value: "1/soapy:lime:serial=S2" } });
    await act(async () => asked[1].d.resolve({ ...caps, gains: [{ name: "B", min_db: 0, max_db: 10, step_db: 1 }] }));
    await act(async () => asked[0].d.resolve({ ...caps, gains: [{ name: "A", min_db: 0, max_db: 10, step_db: 1 }] }));
    expect(asked.map((a) => a.serial)).toEqual(["S1", "S2"]);
    expect(latest.gain).toEqual(soapyGain({ B: 5 }));
    expect(screen.queryByRole("slider", { name: "A" })).toBeNull();
  });
});

describe("SoapySDR status line", () => {
  it.each([
    [{ state: "loaded", lib_version: "0.8.1", abi_version: "0.8", path: "/usr/lib/x.so" }, "SoapySDR 0.8.1 を読み込みました"],
    [{ state: "not_found" }, "SoapySDR は見つかりません（Pluto などを SoapySDR 経由で使うときに入れます）"],
    [{ state: "error", message: "dlopen failed: x" }, "SoapySDR を読み込めません: dlopen failed: x"],
  ])("%j reads %s", async (status, text) => {
    expect(soapyStatusText(status)).toBe(text);
    installTransport({ soapyStatus: async () => status });
    appStore.getState().setConfig({ ...defaultConfig, radios: [] });
    render(<SettingsPage />);
    await act(settle);
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("a failed request shows no line", async () => {
    installTransport({ soapyStatus: async () => Promise.reject("x") });
    render(<SettingsPage />);
    await act(settle);
    expect(screen.queryByText(/SoapySDR/)).toBeNull();
  });
});
