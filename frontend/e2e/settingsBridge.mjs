// The desktop's page bridge for a settings window, for the browser tests of what only the desktop shows (its
// services, the licences dialog). Shell-only commands answer from window.__fake, which the test changes; every
// other command goes to the real console as the browser's transport would send it.
export function installBridge() {
  const fake = {
    devices: [
      { id: "hw:1", name: "USB スピーカー" },
      { id: "hw:2", name: "ヘッドセット" },
    ],
    selectFails: null,
    saveAnswer: "/home/u/orvek-診断.zip",
    web: { enabled: false, port: 35262, hosts: ["127.0.0.1", "localhost"], url: null, error: null, auth_user: null },
    settings: { beta: false, current_prerelease: false, configured: true },
  };
  const calls = [];
  const listeners = new Map();
  const local = {
    web_console: () => fake.web,
    set_web_console: (a) => {
      fake.web = { ...fake.web, enabled: a.enabled, port: a.port, hosts: a.hosts ?? fake.web.hosts };
      return fake.web;
    },
    audio_outputs: () => ({ supported: true, devices: fake.devices }),
    audio_output_select: () => {
      if (fake.selectFails) throw fake.selectFails;
      return null;
    },
    audio_output_gains: () => null,
    audio_output_clear: () => null,
    audio_output_clear_track: () => null,
    audio_output_push: () => null,
    diagnostic_report_save: () => fake.saveAnswer,
    diagnostic_report_copy: () => null,
    update_settings: () => fake.settings,
    set_update_beta: (a) => {
      fake.settings = { ...fake.settings, beta: a.beta };
      return null;
    },
    updater_configured: () => true,
    update_check: () => null,
    "plugin:event|emit": (a) => {
      for (const h of listeners.get(a.event) ?? []) h({ event: a.event, payload: a.payload });
      // There is no main window: answer the settings window's sync request as the main window would, from the
      // real program.
      if (a.event === "store_sync" && a.payload?.request === true) {
        void Promise.all([invoke("load_config_cmd"), invoke("get_presets")]).then(([config, p]) => {
          const payload = { from: "main", state: { config, presets: p.presets } };
          for (const h of listeners.get("store_sync") ?? []) h({ event: "store_sync", payload });
        });
      }
      return null;
    },
  };
  const invoke = async (name, args = {}) => {
    calls.push({ name, args });
    if (name in local) return local[name](args);
    const res = await fetch(`/api/rpc/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) });
    const text = await res.text();
    const body = text === "" ? null : JSON.parse(text);
    if (!res.ok) throw body;
    return body;
  };
  window.__fake = fake;
  window.__calls = calls;
  window.__ORVEK__ = {
    label: "settings",
    invoke,
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
      close() {}
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    onDragDrop: async () => () => {},
    ask: async () => true,
    restart: async () => {},
  };
}
