// The device, gain and time texts of the receiver list.

import type { RadioConfig } from "../../lib/transport";

type Rec = Record<string, unknown>;

export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

const str = (v: unknown) => (v === undefined || v === null ? "" : String(v));
const last8 = (v: unknown) => str(v).slice(-8);

export function deviceSummary(device: Rec | undefined): string {
  if (!device) return "—";
  switch (device.type) {
    case "cu8":
      return `cu8 ${fileNameOf(str(device.path))}`;
    case "rtl_tcp":
      return `rtl_tcp ${str(device.host)}:${str(device.port)}`;
    case "spy_server":
      return `SpyServer ${str(device.host)}:${str(device.port)}`;
    case "rtl_sdr":
      return `RTL-SDR ${last8(device.serial)}`;
    case "airspy":
      return `Airspy ${last8(device.serial)}`;
    case "hack_rf":
      return `HackRF ${last8(device.serial)}`;
    case "soapy": {
      const serial = str(device.serial);
      const tail = serial !== "" ? serial.slice(-8) : str((device.args as Rec | undefined)?.uri);
      return `SoapySDR（${str(device.driver)}） ${tail}`.trimEnd();
    }
    default:
      return str(device.type) || "—";
  }
}

export function gainSummary(gain: Rec | undefined, device?: Rec): string {
  if (device?.type === "rtl_tcp" && device.control === false) return "受信のみ";
  if (!gain) return "—";
  switch (gain.type) {
    case "rtl_sdr": {
      const g = (gain.gain ?? {}) as Rec;
      return g.mode === "auto" ? "AGC" : `${str(g.db)} dB`;
    }
    case "airspy":
      return `LNA${gain.lna_agc ? "自動" : str(gain.lna)}/MIX${gain.mixer_agc ? "自動" : str(gain.mixer)}/VGA${str(gain.vga)}`;
    case "hack_rf":
      return `${gain.amp ? "AMP/" : ""}LNA${str(gain.lna_db)}/VGA${str(gain.vga_db)}`;
    case "soapy": {
      if (gain.agc) return "自動";
      const els = Array.isArray(gain.elements) ? (gain.elements as Rec[]) : [];
      if (els.length === 0) return "—";
      return `${els.map((e) => `${str(e.name)} ${str(e.value)}`).join(" / ")} dB`;
    }
    case "spy_server":
      return `gain ${str(gain.gain)}`;
    default:
      return "—";
  }
}

export function radioLine(radio: RadioConfig, centre: (hz: number) => string): string {
  const device = radio.device as Rec | undefined;
  return [
    deviceSummary(device),
    `${centre(radio.center_hz ?? 0)} MHz`,
    `${((radio.sample_rate ?? 0) / 1e6).toFixed(3)} Msps`,
    gainSummary(radio.gain as Rec | undefined, device),
  ].join(" · ") + ` · ppm ${str(radio.ppm ?? 0)}`;
}

// h:mm:ss from one hour up, else m:ss.
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// Local year-month-day hours:minutes:seconds, two digits each.
export function localStamp(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
