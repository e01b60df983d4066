/*
 * Produces the JavaScript that joins a page to native code. Calls go out as JSON text through the
 * "orvek" message handler and come back as an envelope, whose error is thrown and whose Base64
 * bytes become an ArrayBuffer. In the other direction native code calls deliver, event and drag on
 * __ORVEK_INTERNAL__. Channel messages are numbered from 0 and held until their turn: if 1 arrives
 * before 0 it waits, then both reach onmessage in order. A callback that throws is reported to the
 * console and does not stop the others.
 */
#include "desktop/shell/bridge_script.h"

#include "base/json/write.h"

namespace orvek::desktop::shell {

namespace {
// Native code calls the three functions of __ORVEK_INTERNAL__ with call_async_javascript_function; each throws
// for a channel the page does not have, which tells native code the delivery failed.
constexpr std::string_view kBody = R"JS(
  if (window.__ORVEK__) return;
  const handler = window.webkit.messageHandlers.orvek;
  const channels = new Map();
  const listeners = new Map();
  const dragHandlers = new Map();
  let nextChannel = 1;
  let nextListener = 1;
  const report = (e) => { try { console.error(e); } catch (_) {} };

  class Channel {
    #next = 0;
    #held = new Map();
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage ?? (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return { __orvek_channel: this.id }; }
    close() { channels.delete(this.id); }
    _deliver(seq, value) {
      this.#held.set(seq, value);
      while (this.#held.has(this.#next)) {
        const v = this.#held.get(this.#next);
        this.#held.delete(this.#next);
        this.#next++;
        try { this.onmessage(v); } catch (e) { report(e); }
      }
    }
  }

  function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  }

  async function invoke(cmd, args) {
    const reply = await handler.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
    const envelope = JSON.parse(reply);
    if (envelope.ok) return "bytes" in envelope ? fromBase64(envelope.bytes) : envelope.value;
    throw envelope.error;
  }

  function addTo(map, fn) {
    const id = nextListener++;
    map.set(id, fn);
    return Promise.resolve(() => { map.delete(id); });
  }

  function listen(event, fn) {
    let m = listeners.get(event);
    if (!m) listeners.set(event, (m = new Map()));
    return addTo(m, fn);
  }

  const internal = {
    // A run of messages as one JSON array, numbered from seq on; each reaches onmessage on its own.
    deliver(id, seq, text) {
      const ch = channels.get(id);
      if (!ch) throw new Error("no channel " + id);
      const values = JSON.parse(text);
      for (let k = 0; k < values.length; k++) ch._deliver(seq + k, values[k]);
    },
    event(name, text) {
      const m = listeners.get(name);
      if (!m || m.size === 0) return;
      const payload = JSON.parse(text);
      for (const fn of [...m.values()]) { try { fn({ event: name, payload }); } catch (e) { report(e); } }
    },
    drag(text) {
      const ev = JSON.parse(text);
      for (const fn of [...dragHandlers.values()]) { try { fn(ev); } catch (e) { report(e); } }
    },
  };

  Object.defineProperty(window, "__ORVEK_INTERNAL__", { value: Object.freeze(internal) });
  Object.defineProperty(window, "__ORVEK__", {
    value: Object.freeze({
      label,
      invoke,
      Channel,
      listen,
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload: payload ?? null }),
      onDragDrop: (fn) => addTo(dragHandlers, fn),
      ask: (message, options) => invoke("plugin:dialog|ask", {
        message, title: options?.title ?? "", kind: options?.kind ?? "warning" }),
      message: (message, options) => invoke("plugin:dialog|message", {
        message, title: options?.title ?? "", kind: options?.kind ?? "info" }),
      openUrl: (url) => invoke("plugin:opener|open_url", { url }),
      restart: () => invoke("plugin:process|restart", {}),
    }),
  });
)JS";
}  // namespace

// Wraps the body in a function that runs at once. That keeps its names out of the page's global
// scope and makes legal the early return taken when __ORVEK__ already exists. The label is the
// only part that differs between windows.
std::string bridge_script(std::string_view window_label) {
  std::string out = "(() => {\n  const label = ";
  // Written as a JSON string, so a quote or backslash in the label cannot end the literal early;
  // "main" gives const label = "main". The declaration has to stand before kBody, which reads
  // label while it builds the frozen __ORVEK__ object.
  json::append_string(out, window_label);
  out += ";";
  out += kBody;
  out += "})();\n";
  return out;
}

}  // namespace orvek::desktop::shell
