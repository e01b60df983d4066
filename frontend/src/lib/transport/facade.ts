// The one table of operations: each method, its command name and argument keys, and where it is sent. Both
// transports build their method table from it over their own way of sending a command.

import { unavailable } from "./errors";
import type {
  AppConfig,
  DeviceList,
  EngineEvent,
  CallRecord,
  JsonlChunk,
  Json,
  Notice,
  OutputFile,
  PresetList,
  RadioPatch,
  ServerInfo,
  SoapyCaps,
  SoapyStatus,
  StateEntry,
  TuningPreview,
  TuningPreviewRequest,
  Unsubscribe,
  VoiceTuning,
  WebConsoleAuth,
  WebConsoleStatus,
} from "./types";

export type Send = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type Side = "desktop" | "web";

export interface UpdateProgress {
  event: "started" | "progress" | "finished";
  total?: number;
  chunk?: number;
}

// The web view's drag-and-drop of files over the window; positions in physical pixels.
export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  position?: { x: number; y: number };
  paths?: string[];
}

export interface Transport {
  native: boolean;
  listDevices(): Promise<DeviceList>;
  rtlGains(serial: string): Promise<number[]>;
  soapyStatus(): Promise<SoapyStatus>;
  soapyCaps(driver: string, serial: string | null, args: Record<string, string>): Promise<SoapyCaps>;
  presets(): Promise<PresetList>;
  savePreset(id: string | null, body: unknown): Promise<PresetList & { id: string }>;
  deletePreset(id: string): Promise<PresetList>;
  pickPresetFile(): Promise<string | null>;
  importPreset(path: string, overwrite: boolean): Promise<PresetList & { id: string }>;
  exportPreset(id: string): Promise<void>;
  loadConfig(): Promise<AppConfig>;
  applyConfig(config: AppConfig): Promise<void>;
  saveConfig(config: AppConfig): Promise<void>;
  applyPatch(radioId: string, patch: RadioPatch): Promise<void>;
  restartRadio(radioId: string): Promise<void>;
  stopAll(): Promise<void>;
  watchConstellation(): Promise<void>;
  setIqRecording(radioId: string, on: boolean): Promise<void>;
  cu8Control(radioId: string, command: Json): Promise<void>;
  states(): Promise<StateEntry[]>;
  listOutputFiles(): Promise<OutputFile[]>;
  readJsonl(name: string, offset: number, maxBytes: number): Promise<JsonlChunk>;
  readWav(name: string): Promise<ArrayBuffer>;
  listCalls(businessDay: string, replay: boolean): Promise<CallRecord[]>;
  updaterConfigured(): Promise<boolean>;
  appVersion(): Promise<string>;
  updateSettings(): Promise<{ beta: boolean; current_prerelease: boolean; configured: boolean }>;
  setUpdateBeta(beta: boolean): Promise<void>;
  updateCheck(mode: "normal" | "stable"): Promise<{ version: string; notes: string; prerelease: boolean } | null>;
  updateInstall(mode: "normal" | "stable", onProgress: (p: UpdateProgress) => void): Promise<void>;
  diagnosticReportSave(): Promise<string | null>;
  diagnosticReportCopy(): Promise<void>;
  audioOutputs(): Promise<{ supported: boolean; devices: { id: string; name: string }[] }>;
  audioOutputSelect(id: string | null): Promise<void>;
  audioOutputPush(track: string, pcm: number[]): Promise<void>;
  audioOutputGains(master: number, tracks: Record<string, { gain: number; pan: "left" | "both" | "right" }>): Promise<void>;
  audioOutputClear(): Promise<void>;
  audioOutputClearTrack(track: string): Promise<void>;
  getVoiceTuning(): Promise<VoiceTuning>;
  setVoiceTuning(params: VoiceTuning): Promise<void>;
  clearChannelGains(): Promise<void>;
  tuningPreview(req: TuningPreviewRequest): Promise<TuningPreview>;
  onAudioOutputLost(cb: (payload: string) => void): Promise<Unsubscribe>;
  audioOutputSync(payload: unknown): Promise<void>;
  onAudioOutputSync(cb: (payload: unknown) => void): Promise<Unsubscribe>;
  openSettings(): Promise<void>;
  closeSettings(): Promise<void>;
  pickOutputDir(): Promise<string | null>;
  pickCu8File(): Promise<string | null>;
  subscribe(cb: (e: EngineEvent) => void): Promise<void>;
  onNotice(cb: (n: Notice) => void): Promise<Unsubscribe>;
  onReconnect(cb: () => void): Unsubscribe;
  onDragDrop(cb: (e: DragDropEvent) => void): Promise<Unsubscribe>;
  importPresetText(fileName: string, text: string, overwrite: boolean): Promise<PresetList & { id: string }>;
  exportPresetText(id: string): Promise<{ fileName: string; text: string }>;
  // A yes-or-no question: the page's confirm box in a browser (no title), the shell's warning dialog on the desktop.
  confirmDialog(text: string, title: string): Promise<boolean>;
  checkPath(path: string, kind: "dir" | "cu8"): Promise<void>;
  webConsole(): Promise<WebConsoleStatus>;
  setWebConsole(enabled: boolean, port: number, auth?: WebConsoleAuth, hosts?: string[]): Promise<WebConsoleStatus>;
  serverInfo(): Promise<ServerInfo>;
}

// What differs between the two sides beyond sending commands.
export type SideParts = Pick<
  Transport,
  | "readWav"
  | "updateInstall"
  | "onAudioOutputLost"
  | "audioOutputSync"
  | "onAudioOutputSync"
  | "subscribe"
  | "onNotice"
  | "onReconnect"
  | "onDragDrop"
  | "confirmDialog"
>;

export function buildTransport(side: Side, send: Send, parts: SideParts): Transport {
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) => send(cmd, args) as Promise<T>;
  // Only the desktop sends it; a browser answers with `local`.
  const desk = <T>(cmd: string, args: Record<string, unknown>, local: () => Promise<T>): Promise<T> =>
    side === "desktop" ? call<T>(cmd, args) : local();
  // Only a browser sends it.
  const web = <T>(cmd: string, args: Record<string, unknown>): Promise<T> =>
    side === "web" ? call<T>(cmd, args) : unavailable<T>();
  const none = () => Promise.resolve(undefined);

  return {
    native: side === "desktop",
    listDevices: () => call("list_devices"),
    rtlGains: (serial) => call("rtl_gains", { serial }),
    soapyStatus: () => call("soapy_status"),
    soapyCaps: (driver, serial, args) => call("soapy_caps", { driver, serial, args }),
    presets: () => call("get_presets"),
    savePreset: (id, body) => call("save_preset", { id, body }),
    deletePreset: (id) => call("delete_preset", { id }),
    pickPresetFile: () => desk("pick_preset_file", {}, () => Promise.resolve(null)),
    importPreset: (path, overwrite) => desk("import_preset", { path, overwrite }, unavailable),
    exportPreset: (id) => desk("export_preset", { id }, unavailable),
    loadConfig: () => call("load_config_cmd"),
    applyConfig: (config) => call("apply_config", { config }),
    saveConfig: (config) => call("save_config_cmd", { config }),
    applyPatch: (radioId, patch) =>
      call("apply_patch", {
        radioId,
        monitored: patch.monitored ?? null,
        gain: patch.gain ?? null,
        gainAuto: patch.gainAuto ?? null,
      }),
    restartRadio: (radioId) => call("restart_radio", { radioId }),
    stopAll: () => call("stop_all"),
    watchConstellation: () => call("watch_constellation"),
    setIqRecording: (radioId, on) => call("set_iq_recording", { radioId, on }),
    cu8Control: (radioId, command) => call("cu8_control", { radioId, command }),
    states: () => call("states"),
    listOutputFiles: () => call("list_output_files"),
    readJsonl: (name, offset, maxBytes) => call("read_jsonl", { name, offset, maxBytes }),
    listCalls: (businessDay, replay) => call("list_calls", { businessDay, replay }),
    updaterConfigured: () => desk("updater_configured", {}, () => Promise.resolve(false)),
    appVersion: () => call("app_version"),
    updateSettings: () => desk("update_settings", {}, unavailable),
    setUpdateBeta: (beta) => desk("set_update_beta", { beta }, unavailable),
    updateCheck: (mode) => desk("update_check", { mode }, unavailable),
    diagnosticReportSave: () => desk("diagnostic_report_save", {}, unavailable),
    diagnosticReportCopy: () => desk("diagnostic_report_copy", {}, unavailable),
    audioOutputs: () => desk("audio_outputs", {}, () => Promise.resolve({ supported: false, devices: [] })),
    audioOutputSelect: (id) => desk("audio_output_select", { id }, () => (id === null ? none() : unavailable())),
    audioOutputPush: (track, pcm) => desk("audio_output_push", { track, pcm }, none),
    audioOutputGains: (master, tracks) => desk("audio_output_gains", { master, tracks }, none),
    audioOutputClear: () => desk("audio_output_clear", {}, none),
    audioOutputClearTrack: (track) => desk("audio_output_clear_track", { track }, none),
    getVoiceTuning: () => call("get_voice_tuning"),
    setVoiceTuning: (params) => call("set_voice_tuning", { params }),
    clearChannelGains: () => call("clear_channel_gains"),
    tuningPreview: (req) => call("tuning_preview", { req }),
    openSettings: () => desk("open_settings", {}, unavailable),
    closeSettings: () => desk("close_settings", {}, unavailable),
    pickOutputDir: () => desk("pick_output_dir", {}, () => Promise.resolve(null)),
    pickCu8File: () => desk("pick_cu8_file", {}, () => Promise.resolve(null)),
    importPresetText: (fileName, text, overwrite) => call("import_preset_text", { fileName, text, overwrite }),
    exportPresetText: (id) => web("export_preset_text", { id }),
    checkPath: (path, kind) => web("check_path", { path, kind }),
    webConsole: () => desk("web_console", {}, unavailable),
    setWebConsole: (enabled, port, auth, hosts) =>
      desk("set_web_console", { enabled, port, hosts: hosts ?? null, auth: auth ?? null }, unavailable),
    serverInfo: () => web("server_info", {}),
    ...parts,
  };
}

export const noUnsubscribe: Unsubscribe = () => {};
