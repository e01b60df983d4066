/*
 * Runs one GTK shell for all the GUI tests of a process, serves it test pages, answers the
 * commands those pages send, and gives the tests helpers that wait without stopping the main loop.
 * A test emits a case with run_case; the fixture page runs it and sends the result back as a
 * "report" command, which harness_command appends to the harness's reports for wait_report to take
 * out. Waiting goes through pump_until, since pages, dialogs and X requests only progress while
 * the main context is iterated. Handlers a test puts in commands stay there until it erases them,
 * because the harness is shared.
 */
#include "harness.h"

#include <glib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/json/write.h"
#include "program/web_parts.h"

namespace orvek::desktop::shell::testing {

namespace {

// Every case the fixture page knows. Each resolves to the value it reports.
// A small page that asks three commands and shows their answers, as a user would see them.
constexpr std::string_view kCommandsPage = R"HTML(<!doctype html>
<html lang="ja"><head><meta charset="utf-8"><title>Orvekタイプ列車無線受信</title>
<style>body{background:#111418;color:#e6e6e6;font:13px system-ui,sans-serif;margin:2em}</style></head>
<body><h1>Orvek Receiver</h1>
<p>ウィンドウ: <span id="label"></span></p>
<p>バージョン: <span id="version">…</span></p>
<p>受信機: <span id="states">…</span></p>
<p>存在しないコマンド: <span id="unknown">…</span></p>
<script>
const bridge = window.__ORVEK__;
document.getElementById("label").textContent = bridge ? bridge.label : "(ブラウザ)";
const show = (id, call, text) => call.then(
  (v) => { document.getElementById(id).textContent = text(v); },
  (e) => { document.getElementById(id).textContent = "失敗: " + (typeof e === "string" ? e : JSON.stringify(e)); });
if (bridge) {
  show("version", bridge.invoke("app_version", {}), String);
  show("states", bridge.invoke("states", {}), JSON.stringify);
  show("unknown", bridge.invoke("no_such_command", {}), JSON.stringify);
}
</script></body></html>
)HTML";

// The script at the end listens for "run", looks the case up by name and reports its value under
// that same name. A case that throws, or a name that isn't in the table, still gives a report,
// {"thrown": ...}, so the test sees the reason instead of a timeout. For example, the payload
// {"name":"states","case":"invoke"} invokes "states" and reports under "invoke". "ready" goes out
// two animation frames after the listeners are set up, so a test that has seen it can emit at
// once.
constexpr std::string_view kFixture = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<style>html,body{margin:0;height:100%;background:#12ab34}</style></head>
<body><script>
const b = window.__ORVEK__;
const report = (name, value) => b.invoke("report", { name, value: value === undefined ? null : value });
const caught = async (p) => { try { return { resolved: await p }; } catch (e) { return { rejected: e instanceof Error ? "Error: " + e.message : e }; } };
const cases = {
  echo: () => b.invoke("echo", { list: [1, -2, 2.5, "日本語", true, null], nested: { k: "v" } }),
  reject: () => caught(b.invoke("fail_with_array", {})),
  unknown: () => caught(b.invoke("no_such_command", {})),
  invoke: ({ name }) => caught(b.invoke(name, {})),
  forbidden: async () => ({
    clipboard: await caught(b.invoke("plugin:clipboard|write_text", { text: "x" })),
    fs: await caught(b.invoke("plugin:fs|read_file", { path: "/etc/passwd" })),
  }),
  ordered: ({ count }) => new Promise((resolve) => {
    const got = [];
    const ch = new b.Channel((m) => { got.push(m.i); if (got.length === count) resolve(got); });
    b.invoke("stream", { count, onEvent: ch });
  }),
  channel_then_reply: () => new Promise((resolve) => {
    const order = [];
    const ch = new b.Channel((m) => order.push("message " + m.n));
    b.invoke("send_then_reply", { onEvent: ch }).then(() => { order.push("reply"); resolve(order); });
  }),
  channel_texts: () => new Promise((resolve) => {
    const got = [];
    const ch = new b.Channel((m) => got.push(m.t));
    b.invoke("send_texts", { onEvent: ch }).then(() => resolve(got));
  }),
  binary: async () => {
    const buf = await b.invoke("bytes", {});
    return { isArrayBuffer: buf instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(buf)) };
  },
  emit: ({ payload }) => b.emit("ping", payload),
  engine_events: ({ count }) => new Promise((resolve) => {
    const got = [];
    const ch = new b.Channel((m) => { got.push(m); if (got.length === count) resolve(got); });
    b.invoke("subscribe_events", { onEvent: ch });
  }),
  open_url: async ({ urls }) => { const out = []; for (const u of urls) out.push(await caught(b.openUrl(u))); return out; },
  ask: async () => [await b.ask("続けますか", { title: "確認" }), await b.ask("もう一度", { title: "確認" })],
  hand_channel: async () => {
    const ch = new b.Channel((m) => report("kept_message", m));
    await b.invoke("keep_channel", { onEvent: ch });
    return ch.id;
  },
  // Subscribes with a fresh channel and tallies what arrives; the numbered events carry their number in "cores".
  count_events: ({ count }) => new Promise((resolve) => {
    const t = (window.tally = { n: 0, first: null, last: null, gaps: 0, types: [] });
    const ch = new b.Channel((m) => {
      if (t.n === 0) t.first = m.cores; else if (m.cores !== t.last + 1) t.gaps++;
      t.last = m.cores;
      t.n++;
      if (!t.types.includes(m.type)) t.types.push(m.type);
      if (t.n === count) resolve({ ...t, types: [...t.types] });
    });
    b.invoke("subscribe", { onEvent: ch }).then(() => report("subscribed", b.label));
  }),
  headers: async ({ paths }) => {
    const out = {};
    for (const p of paths) {
      const r = await fetch(p);
      out[p] = ["content-type", "cache-control", "x-frame-options", "content-security-policy"].map((k) => r.headers.get(k));
    }
    return out;
  },
  // Takes big channel messages and "bulk" events without keeping them, and tells every `every` arrivals.
  absorb: async ({ every }) => {
    let n = 0;
    const got = () => { if (++n % every === 0) report("absorbed", n); };
    b.listen("bulk", got);
    await b.invoke("keep_channel", { onEvent: new b.Channel(got) });
    return "absorbing";
  },
  ratio: () => window.devicePixelRatio,
  tally: () => ({ ...window.tally, types: [...window.tally.types] }),
  reload: () => { setTimeout(() => location.reload(), 0); return "reloading"; },
  navigate: () => { location.href = "https://example.invalid/"; return "navigating"; },
};
b.listen("run", async ({ payload }) => {
  if (payload.only && payload.only !== b.label) return;
  let value;
  try { value = await cases[payload.case](payload); } catch (e) { value = { thrown: String(e) }; }
  await report(payload.case, value);
});
b.listen("ping", ({ payload }) => report("ping", payload));
for (const name of ["config_changed", "presets_changed"]) b.listen(name, ({ payload }) => report(name, payload));
b.onDragDrop((ev) => report("drag:" + ev.type, ev));
requestAnimationFrame(() => requestAnimationFrame(() => report("ready", b.label)));
</script></body></html>
)HTML";

// The program's own page with a script added at the end of its head.
std::string program_page_with(std::string_view probe) {
  // If the embedded page has no index.html, the result is the probe alone.
  std::optional<Asset> index = program::embedded_page().find("index.html");
  std::string html = index ? std::string(index->bytes) : std::string();
  const std::size_t at = html.find("</head>");
  // Before the closing head tag the probe runs ahead of the body, so its observers and timers are
  // in place before the application draws. Without that tag it goes to the front; passing npos to
  // insert would throw.
  html.insert(at == std::string::npos ? 0 : at, probe);
  return html;
}

// The program's own page with one script added that reports when it first painted, as the page measures it.
const std::string& timed_page() {
  // Built on first use and kept until the process ends, so a view of its bytes stays valid after
  // the lookup returns. The script reports once per page load: sent.done turns away any later
  // call, whichever way of measuring came first.
  static const std::string page = program_page_with(R"HTML(<script>
(() => {
  const sent = { done: false };
  const send = (paint) => {
    if (sent.done) return;
    sent.done = true;
    const nav = performance.getEntriesByType("navigation")[0];
    window.__ORVEK__.invoke("report", { name: "timing", value: {
      paint, kind: paint === null ? null : sent.kind, firstFrame: sent.firstFrame ?? null,
      responseEnd: nav ? nav.responseEnd : null, domContentLoaded: nav ? nav.domContentLoadedEventEnd : null } });
  };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        if (e.name === "first-contentful-paint") { sent.kind = "first-contentful-paint"; send(e.startTime); }
    }).observe({ type: "paint", buffered: true });
  } catch (_) {}
  // Without paint timing: the first frame after the application drew into its root.
  const seen = () => {
    const root = document.getElementById("root");
    if (root && root.childElementCount > 0) { if (!sent.kind) { sent.kind = "frame"; send(performance.now()); } }
    else requestAnimationFrame(seen);
  };
  requestAnimationFrame(seen);
  requestAnimationFrame(() => { sent.firstFrame = performance.now(); });
})();
</script>)HTML");
  return page;
}

// The program's own page with one script added that, once the channel table has its rows and the dock has laid
// them out, reports how the table sits in its panel.
const std::string& measured_page() {
  // The script looks for the row every 100 ms. Past 20 seconds on the page's clock it sends, once,
  // the first 400 characters of the page's text under the same report name, so a waiting test
  // learns what was shown instead; it goes on looking after that. The scroller is the nearest
  // ancestor below the panel whose overflow-x is auto or scroll, and "scroll" is null when there
  // is none.
  static const std::string page = program_page_with(R"HTML(<script>
(() => {
  const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  const look = () => {
    const table = document.querySelector('table[aria-label="チャンネル一覧"]');
    if (!table || !table.querySelector('[data-testid="channel-d1"]')) {
      if (performance.now() > 20000 && !look.told) {
        look.told = true;
        window.__ORVEK__.invoke("report", { name: "channel_table", value: { text: document.body.innerText.slice(0, 400) } });
      }
      return setTimeout(look, 100);
    }
    // Two frames and a moment for the dock's own layout of its groups.
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
      const panel = table.closest(".dv-content-container");
      let scroller = table.parentElement;
      while (scroller && scroller !== panel && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowX)) scroller = scroller.parentElement;
      const heads = [...table.querySelectorAll("th")];
      window.__ORVEK__.invoke("report", { name: "channel_table", value: {
        window: { width: innerWidth, height: innerHeight },
        table: box(table), panel: box(panel),
        last: box(heads[heads.length - 1]), lastText: heads[heads.length - 1].textContent,
        scroll: scroller && scroller !== panel ? { width: scroller.scrollWidth, client: scroller.clientWidth } : null,
      } });
    }, 300)));
  };
  addEventListener("load", look);
})();
</script>)HTML");
  return page;
}

// Returns whether the command was taken; false leaves the name to the shell.
bool harness_command(Harness& h, Invocation& inv) {
  const std::string& name = inv.command();
  // The test's own handlers come first, so a test can replace a built-in command, and what they
  // return is passed on unchanged.
  if (auto it = h.commands.find(name); it != h.commands.end()) return it->second(inv);
  if (name == "report") {
    const json::Value* n = inv.args().find("name");
    const json::Value* v = inv.args().find("value");
    // A missing or non-string name is kept as an empty string and a missing value as null. The
    // list has no lock, so this relies on commands being handled on the thread that also runs
    // wait_report.
    h.reports.push_back({inv.window(), n && n->is_string() ? n->as_string() : "", v ? *v : json::Value()});
    inv.resolve(nullptr);
    return true;
  }
  if (name == "echo") {
    inv.resolve(inv.args());
    return true;
  }
  if (name == "fail_with_array") {
    // A structured rejection rather than a text: the page's "reject" case should hand back both
    // objects, with their differing fields, under "rejected".
    inv.reject(json::Array{json::Object{{"code", "unknown_preset"}, {"message", "プリセットがない"}},
                           json::Object{{"code", "x"}, {"channel", 3}}});
    return true;
  }
  if (name == "bytes") {
    // Zero, both sides of 127/128 and 255 are values that a detour through text would alter. The
    // page should list 0, 1, 2, 127, 128, 254, 255, 82, 73, 70, 70.
    std::vector<std::uint8_t> bytes{0, 1, 2, 127, 128, 254, 255, 'R', 'I', 'F', 'F'};
    // Answered from another thread, as a blocking job would.
    std::thread([inv = std::move(inv), bytes]() mutable { inv.resolve_bytes(bytes); }).detach();
    return true;
  }
  if (name == "stream") {
    auto ch = inv.channel("onEvent");
    const json::Value* count = inv.args().find("count");
    if (!ch || !count || !count->is_integer()) {
      inv.reject("bad stream args");
      return true;
    }
    // count points into the arguments held by inv, so the number is copied out before inv moves
    // into the thread.
    const std::uint64_t n = count->as_u64();
    std::thread([ch = *ch, n, inv = std::move(inv)]() mutable {
      // Numbered from 0: a count of 3 sends 0, 1, 2. The page's "ordered" case finishes on the
      // last message, not on the reply, so it needs a count of at least 1.
      for (std::uint64_t i = 0; i < n; ++i) ch->send("{\"i\":" + std::to_string(i) + "}");
      inv.resolve(nullptr);
    }).detach();
    return true;
  }
  if (name == "send_texts") {
    auto ch = inv.channel("onEvent");
    if (!ch) {
      inv.reject(ch.error().message);
      return true;
    }
    // The second text mixes a raw é, the same letter as a JSON escape, a character outside the
    // 16-bit range and escaped quotes; the raw string literal leaves the escapes for the page to
    // parse. The page hands over what it has collected when the reply comes, so a message arriving
    // after the reply would be absent from the result.
    for (const char* t : {R"({"t":"列車無線"})", R"({"t":"é\u00e9 🚃 \"end\""})", R"({"t":"plain"})"}) (*ch)->send(t);
    inv.resolve(nullptr);
    return true;
  }
  if (name == "send_then_reply") {
    auto ch = inv.channel("onEvent");
    if (!ch) {
      inv.reject(ch.error().message);
      return true;
    }
    (*ch)->send(R"({"n":1})");
    (*ch)->send(R"({"n":2})");
    // Resolved only after both sends, so a page that sees the calls in order records "message 1",
    // "message 2", "reply".
    inv.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace

// Built on the first call and never deleted, so the pointer captured by the callbacks below stays
// valid until the process ends. Those callbacks use h and not harness(), which must not be entered
// again while its static is being initialised.
Harness& harness() {
  static Harness* h = [] {
    auto* h = new Harness;
    ShellConfig config;
    // The fixtures, with the program's own files under "assets/" and its headers on every file.
    PageFiles page = program::embedded_page();
    config.assets.headers = page.headers;
    // The finder is copied into the lambda because page is a local that ends with this
    // initialiser.
    config.assets.find = [program_files = page.find](std::string_view path) -> std::optional<Asset> {
      if (path == "index.html" || path == "fixture.html") return Asset{kFixture, "text/html"};
      if (path == "standin.html") return Asset{kCommandsPage, "text/html"};
      // Must stand before the "assets/" rule, which would look for this name among the program's
      // files.
      if (path == "assets/app-1a2b.js") return Asset{"export {};", "text/javascript"};
      if (path == "timed.html") return Asset{timed_page(), "text/html"};
      if (path == "measured.html") return Asset{measured_page(), "text/html"};
      if (path.starts_with("assets/")) return program_files(path);
      return std::nullopt;
    };
    config.invoke = [h](Invocation& inv) { return harness_command(*h, inv); };
    config.on_window_event = [h](std::string_view label, const WindowEvent& e) {
      // Recorded before the hook runs, so a hook already finds its event in the list.
      h->window_events.emplace_back(std::string(label), e);
      if (h->window_hook) h->window_hook(label, e);
    };
    // Keeps the address instead of opening it and reports success, so no browser starts during a
    // test. The mutex guards the list, and readers need to hold it too.
    config.launch_uri = [h](const std::string& uri) -> std::expected<void, std::string> {
      std::lock_guard lock(h->launched_mutex);
      h->launched.push_back(uri);
      return {};
    };
    config.cleanup = [h] { h->cleanups.push_back("cleanup"); };
    // The shell gets the harness's own dialogs object, so the paths a test queues there are the
    // answers it receives.
    config.dialogs = h->dialogs;
    auto made = make_gtk_shell(std::move(config));
    if (!made) {
      fprintf(stderr, "no shell: %s\n", made.error().c_str());
      // The function returns a reference and has no way to report failure, and no test can run
      // without a shell.
      std::abort();
    }
    h->shell = std::move(*made);
    return h;
  }();
  return *h;
}

// Runs the default main context until done() holds or the time is up. The condition is tested
// before the first iteration, so one that already holds returns without waiting.
bool pump_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool timed_out = false;
  // The iteration below blocks until some source is ready; this timer wakes it at the deadline
  // even if nothing else happens. 0.25 seconds becomes 250 ms.
  const guint guard = g_timeout_add(
      static_cast<guint>(seconds * 1000), +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  // A timer still pending would later write to timed_out on a stack frame that is gone. One that
  // has fired removed itself, and removing it again would make GLib complain.
  if (!timed_out) g_source_remove(guard);
  // Asked once more, so a condition met in the very last iteration counts. done can therefore be
  // called again after it has returned true.
  return done();
}

// Reports that came in before the call count too, so a page may answer before the test starts to
// wait. Returns nullopt if nothing matches in time.
std::optional<json::Value> wait_report(const std::string& window, const std::string& name, double seconds) {
  auto& h = harness();
  std::optional<json::Value> found;
  pump_until(
      [&] {
        for (auto it = h.reports.begin(); it != h.reports.end(); ++it)
          if (it->window == window && it->name == name) {
            found = it->value;
            // Erasing makes the iterator invalid, so the loop is left at once.
            h.reports.erase(it);
            return true;
          }
        return false;
      },
      seconds);
  // found tells the outcome, not pump_until's result: the predicate removes what it matches and
  // may return false when asked again.
  return found;
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
// failure itself.
void open_fixture(const std::string& label, const std::string& title, int width, int height) {
  auto& h = harness();
  ASSERT_TRUE(h.shell->create_window({.label = label, .title = title, .page = "fixture.html", .width = width,
                                      .height = height}));
  // Without this wait, a case emitted right away could reach the page before it listens and be
  // lost.
  ASSERT_TRUE(wait_report(label, "ready")) << label << " never became ready";
}

// Does nothing if the window is already gone, so it can serve as cleanup. Otherwise it waits until
// the shell has dropped the label, which the next test may want to use again.
void close_and_wait(const std::string& label) {
  auto& h = harness();
  if (!h.shell->has_window(label)) return;
  ASSERT_TRUE(h.shell->close_window(label));
  ASSERT_TRUE(pump_until([&] { return !h.shell->has_window(label); }));
}

// Returns without waiting for the page; the result is fetched with wait_report under the case's
// name. run_case("ordered", {{"count", 3}}) emits the payload {"count":3,"case":"ordered"}. Each
// fixture page that receives the event runs the case, unless "only" in extra names another
// window's label.
void run_case(const std::string& name, json::Object extra) {
  extra.set("case", name);
  harness().shell->emit("run", json::write_compact(json::Value(std::move(extra))));
}

// Runs a shell command on a thread of its own while this one keeps pumping, since tools such as
// xdotool or xclip may wait for an answer from a window or clipboard of this very process. Returns
// its standard output, which may be empty, or nullopt if it timed out, could not be started or
// ended with a non-zero status.
std::optional<std::string> run_pumping(const std::string& command, double seconds) {
  struct Result {
    std::atomic<bool> done{false};
    std::string out;
    int status = -1;
  };
  // Shared with the thread because, after a timeout, this function returns while the command runs
  // on and the thread still writes its result.
  auto r = std::make_shared<Result>();
  std::thread([r, command] {
    if (FILE* p = popen(command.c_str(), "r")) {
      std::array<char, 4096> buf;
      std::size_t n;
      while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r->out.append(buf.data(), n);
      r->status = pclose(p);
    }
    // Set last: the atomic store makes out and status visible to the thread that then reads done
    // as true.
    r->done = true;
    // Setting the flag wakes nobody; without this call the blocked iteration in pump_until could
    // sleep until another event or the timeout.
    g_main_context_wakeup(nullptr);
  }).detach();
  if (!pump_until([&] { return r->done.load(); }, seconds)) return std::nullopt;
  // status stays -1 if popen failed, so that case ends here too.
  if (r->status != 0) return std::nullopt;
  return r->out;
}

// The title lands inside a regular expression and single shell quotes: it must not contain a
// single quote, and characters such as "." or "(" act as pattern signs. A failed search gives an
// empty list.
std::vector<std::string> window_ids(const std::string& title) {
  std::vector<std::string> ids;
  auto out = run_pumping("xdotool search --name '^" + title + "$'");
  if (!out) return ids;
  std::istringstream in(*out);
  // Reading by whitespace drops the line ends, so the trailing newline adds no empty id.
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

// The first id xdotool lists, or an empty string if there is none.
std::string window_id(const std::string& title) {
  auto ids = window_ids(title);
  return ids.empty() ? std::string() : ids.front();
}

// Reads the number after the first "key:" in the text. With "Width: 800" and key "Width", the
// offset skips five letters and the colon, and atoi passes over the space and stops at the line
// end, giving 800. A key that isn't found gives -1.
int info_field(const std::string& info, const std::string& key) {
  const auto at = info.find(key + ":");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size() + 1);
}

std::pair<int, int> window_size(const std::string& id) {
  // If xwininfo fails, the text is empty and both numbers come out as -1, which no real window
  // has.
  const std::string info = run_pumping("xwininfo -id " + id).value_or("");
  return {info_field(info, "Width"), info_field(info, "Height")};
}

}  // namespace orvek::desktop::shell::testing
