import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import type { DeviceList, Preset, RadioConfig } from "../../lib/transport";
import { deferred, installTransport, settle } from "../../testing/fakeTransport";
import { RadioCard } from "./RadioCard";

const plan: Preset = {
  id: "plan",
  origin: "standard",
  label: "試験プラン",
  center_hz: 158000000,
  channels: [
    { id: "d1", freq_hz: 158125000, direction: "down", kind: "data", group: "G" },
    { id: "v1", freq_hz: 157875000, direction: "down", kind: "voice", group: "G" },
    { id: "u1", freq_hz: 158375000, direction: "up", kind: "common", group: "G" },
    { id: "x1", freq_hz: 158600000, direction: "up", kind: "data", group: "G" },
  ],
};
const mine: Preset = { ...plan, id: "mine", origin: "user", label: "自分のプラン" };

let latest: RadioConfig;

function Card({ initial, devices = { devices: [], errors: [] }, presets = [plan] }: { initial: RadioConfig; devices?: DeviceList; presets?: Preset[] }) {
  const [radio, setRadio] = useState(initial);
  latest = radio;
  return <RadioCard radio={radio} devices={devices} presets={presets} errors={[]} dropping={false} onChange={setRadio} onRemove={() => {}} />;
}

const base: RadioConfig = {
  id: "r1",
  label: "下り",
  device: { type: "cu8", path: "" },
  center_hz: 158000000,
  sample_rate: 1024000,
  ppm: 0,
  gain: { type: "none" },
  preset: null,
  monitored: [],
};

describe("device box", () => {
  it("keeps an unplugged dongle as its own option, then shows it connected after a rescan", () => {
    installTransport();
    const r = { ...base, device: { type: "rtl_sdr", serial: "00000001" } };
    const { rerender } = render(<Card initial={r} />);
    const box = screen.getByRole("combobox", { name: "デバイス" });
    const options = within(box).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["rtlsdr:00000001（未接続）", "rtl_tcp（ネットワーク）…", "SpyServer（ネットワーク）…", "cu8 ファイルを再生…"]);
    expect(screen.getByText("未接続")).toBeInTheDocument();
    const devices = { devices: [{ driver: "rtlsdr", serial: "00000001", label: "RTL-SDR 00000001", unique: false }], errors: [] };
    rerender(<Card initial={r} devices={devices} />);
    expect(within(box).getAllByRole("option").map((o) => o.textContent)[0]).toBe("⚠ RTL-SDR 00000001");
    expect(box).toHaveValue("0/rtlsdr:00000001");
    expect(screen.getByText("接続中")).toBeInTheDocument();
    expect(screen.getByText("同じシリアルの個体が複数あります。先頭の個体が開かれます")).toBeInTheDocument();
  });

  it("switches to an rtl_tcp server with its fields and no badge", () => {
    installTransport();
    render(<Card initial={base} />);
    fireEvent.change(screen.getByRole("combobox", { name: "デバイス" }), { target: { value: "rtltcp:" } });
    expect(latest.device).toEqual({ type: "rtl_tcp", host: "", port: 1234, control: true });
    expect(latest.gain).toEqual({ type: "rtl_sdr", gain: { mode: "manual_db", db: 40.2 }, bias_t: false, direct_sampling: false });
    expect(screen.queryByText("接続中")).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "rtl_tcp のホスト" }), { target: { value: "  192.168.1.10 " } });
    expect(latest.device).toMatchObject({ host: "192.168.1.10" });
    fireEvent.click(screen.getByRole("checkbox", { name: "チューナーを制御する" }));
    expect(latest.device).toMatchObject({ control: false });
    expect(screen.getByRole("textbox", { name: "周波数補正" })).toBeDisabled();
  });

  it.each([
    ["rtltcp:", "rtl_tcp のポート", "1234"],
    ["spyserver:", "SpyServer のポート", "5555"],
  ])("the %s port box takes digits only and caps at 65535", (option, name, initial) => {
    installTransport();
    render(<Card initial={base} />);
    fireEvent.change(screen.getByRole("combobox", { name: "デバイス" }), { target: { value: option } });
    const port = screen.getByRole("textbox", { name });
    expect(port).toHaveValue(initial);
    fireEvent.change(port, { target: { value: "65536" } });
    expect(latest.device).toMatchObject({ port: 65535 });
    expect(port).toHaveValue("65535");
    fireEvent.change(port, { target: { value: "12a" } });
    expect(latest.device).toMatchObject({ port: 65535 });
    fireEvent.change(port, { target: { value: "" } });
    expect(latest.device).toMatchObject({ port: 0 });
    expect(port).toHaveValue("");
  });
});

describe("IQ file path", () => {
  it("shows the server's refusal on leaving the box and drops an answer for an older path", async () => {
    const answers: { path: string; d: ReturnType<typeof deferred<void>> }[] = [];
    installTransport({
      checkPath: (path: string) => {
        const d = deferred<void>();
        answers.push({ path, d });
        return d.promise;
      },
    });
    render(<Card initial={base} />);
    const box = screen.getByRole("textbox", { name: "cu8 ファイル" });
    expect(box).toHaveAttribute("placeholder", "cu8 ファイルのパス");
    fireEvent.blur(box);
    expect(answers).toHaveLength(0);
    fireEvent.change(box, { target: { value: "/nope.cu8" } });
    fireEvent.blur(box);
    await act(async () => answers[0].d.reject("ファイルが見つかりません"));
    expect(screen.getByRole("alert")).toHaveTextContent("ファイルが見つかりません");
    fireEvent.change(box, { target: { value: "/other.cu8" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.blur(box);
    fireEvent.change(box, { target: { value: "/third.cu8" } });
    // The answer about "/other.cu8" arrives after the box moved on.
    await act(async () => answers[1].d.reject("ファイルが見つかりません"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(answers.map((a) => a.path)).toEqual(["/nope.cu8", "/other.cu8"]);
  });

  it("on the desktop a picked file replaces device and gain, and no choice changes nothing", async () => {
    let next: string | null = null;
    const h = installTransport({ pickCu8File: async () => next });
    h.t.native = true;
    const start = { ...base, device: { type: "rtl_sdr", serial: "1" }, gain: { type: "rtl_sdr", gain: { mode: "auto" }, bias_t: false, direct_sampling: false }, gain_auto: true };
    render(<Card initial={start} />);
    fireEvent.change(screen.getByRole("combobox", { name: "デバイス" }), { target: { value: "cu8:" } });
    const before = latest;
    fireEvent.click(screen.getByRole("button", { name: "選択…" }));
    await act(settle);
    expect(latest).toBe(before);
    next = "/rec/a.cu8";
    fireEvent.click(screen.getByRole("button", { name: "選択…" }));
    await act(settle);
    expect(latest).toMatchObject({ device: { type: "cu8", path: "/rec/a.cu8" }, gain: { type: "none" }, gain_auto: false });
    expect(screen.getByRole("textbox", { name: "cu8 ファイル" })).toHaveAttribute("placeholder", "cu8 ファイルのパス（このカードへドロップしても入る）");
  });
});

describe("preset, centre and monitored channels", () => {
  it("fills centre and monitored from the chosen preset, in preset order and inside the window", () => {
    installTransport();
    render(<Card initial={{ ...base, center_hz: 352000000 }} presets={[plan, mine]} />);
    const select = screen.getByRole("combobox", { name: "プリセット" });
    expect(within(select).getByRole("group", { name: "自分用" })).toBeInTheDocument();
    expect(screen.getByText("プリセットを選ぶと、監視する波が出ます")).toBeInTheDocument();
    fireEvent.change(select, { target: { value: "plan" } });
    // At 1.024 Msps the channel 600 kHz off the centre is outside.
    expect(latest).toMatchObject({ preset: "plan", center_hz: 158000000, monitored: ["d1", "v1", "u1"] });
    fireEvent.change(select, { target: { value: "" } });
    expect(latest.preset).toBe("plan");
  });

  it("names a preset that is missing from the list", () => {
    installTransport();
    render(<Card initial={{ ...base, preset: "gone" }} />);
    expect(screen.getByRole("combobox", { name: "プリセット" })).toHaveDisplayValue("（見つからないプリセット）");
  });

  it("a monitored channel left outside the window stays ticked, can be unticked, then not ticked again", () => {
    installTransport();
    render(<Card initial={{ ...base, preset: "plan", monitored: ["d1", "v1", "u1"] }} />);
    const row = () => screen.getByRole("checkbox", { name: /↑ 158\.375/ });
    expect(row()).toBeChecked();
    expect(row()).toBeEnabled();
    fireEvent.change(screen.getByRole("textbox", { name: "中心周波数 [MHz]" }), { target: { value: "157.9" } });
    expect(latest.center_hz).toBe(157900000);
    expect(row()).toBeChecked();
    expect(row()).toBeEnabled();
    fireEvent.click(row());
    expect(latest.monitored).toEqual(["d1", "v1"]);
    expect(row()).toBeDisabled();
    expect(screen.getByRole("checkbox", { name: /G 音声 ↓ 157\.875/ })).toBeEnabled();
    expect(screen.getByRole("checkbox", { name: /G 共用 ↑/ })).toBeInTheDocument();
  });

  it("lists the four windows and stores the chosen rate", () => {
    installTransport();
    render(<Card initial={base} />);
    const win = screen.getByRole("combobox", { name: "窓幅" });
    expect(within(win).getAllByRole("option").map((o) => o.textContent)).toEqual(["256 ksps", "1.024 Msps", "1.536 Msps", "2.048 Msps"]);
    fireEvent.change(win, { target: { value: "2048000" } });
    expect(latest.sample_rate).toBe(2048000);
  });
});
