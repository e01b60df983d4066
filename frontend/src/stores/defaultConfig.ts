import type { AppConfig } from "../lib/transport";

// The configuration before the first load: one shared object, so views can tell by identity whether a
// configuration has been loaded yet.
export const defaultConfig: AppConfig = Object.freeze({
  radios: [],
  display: { frame_columns: "split", show_frames: true, waterfall_db: [-90, -30] },
  output: {
    dir: "",
    write_frames: true,
    write_events: true,
    write_audio: true,
    iq_on_voice: false,
    day_boundary_hour: 3,
    tcp: { enabled: false, host: "127.0.0.1", port: 35263, frames: true, events: true },
  },
}) as unknown as AppConfig;
