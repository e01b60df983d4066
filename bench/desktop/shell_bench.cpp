// Needs a display (xvfb-run -a). Each benchmark runs its whole measurement in one iteration and reports
// counters: the round trip's percentiles in microseconds, or megabytes per second.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace shell = orvek::desktop::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Both listeners are registered before "ready" is sent, so an event emitted after that finds them.
// The ping loop awaits each call, leaving one in flight at a time. The stream listener hands
// native code a channel and reports "done" after the n-th message, once that message has been
// parsed and counted.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
const b = window.__ORVEK__;
b.listen("pings", async ({ payload }) => {
  for (let i = 0; i < payload.n; i++) await b.invoke("ping", {});
  await b.invoke("done", {});
});
b.listen("stream", ({ payload }) => {
  let bytes = 0, count = 0;
  const ch = new b.Channel((m) => {
    bytes += m.d.length;
    if (++count === payload.n) b.invoke("done", { bytes });
  });
  b.invoke("stream", { onEvent: ch });
});
b.invoke("ready", {});
</script></body></html>)HTML";

// State shared by the invoke handler and the benchmarks. The fields are plain, with no lock, so
// both must run on the thread that pumps the main loop. `on_stream` must be set before "stream" is
// emitted: calling an empty std::function throws.
struct Bench {
  std::unique_ptr<shell::Shell> shell;
  std::vector<Clock::time_point> pings;
  bool ready = false;
  bool done = false;
  std::function<void(std::shared_ptr<shell::Channel>)> on_stream;
};

// Made once and never deleted, so the raw pointer held by the invoke handler stays valid. Returns
// only after the page has sent "ready".
Bench& bench() {
  static Bench* b = [] {
    auto* b = new Bench;
    shell::ShellConfig config;
    config.assets.find = [](std::string_view p) -> std::optional<shell::Asset> {
      if (p == "index.html") return shell::Asset{kPage, "text/html"};
      return std::nullopt;
    };
    config.invoke = [b](shell::Invocation& inv) {
      const std::string& n = inv.command();
      // The time is taken on arrival, before the answer is sent, so two neighbouring stamps span
      // one answer and the next request.
      if (n == "ping") b->pings.push_back(Clock::now());
      else if (n == "ready") b->ready = true;
      else if (n == "done") b->done = true;
      else if (n == "stream") {
        if (auto ch = inv.channel("onEvent")) b->on_stream(*ch);
      } else return false;
      inv.resolve(nullptr);
      return true;
    };
    auto made = shell::make_gtk_shell(std::move(config));
    if (!made) {
      std::fprintf(stderr, "no shell: %s\n", made.error().c_str());
      std::exit(1);
    }
    b->shell = std::move(*made);
    (void)b->shell->create_window({.label = "main", .title = "bench", .width = 800, .height = 600});
    while (!b->ready) g_main_context_iteration(nullptr, TRUE);
    return b;
  }();
  return *b;
}

// Blocks in the main loop between events rather than spinning, and tests the condition before each
// turn. The condition has to be changed by something this loop dispatches, or the wait does not
// end.
void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::string payload_40k() {
  // The wrapper around the text takes 8 bytes, so the message is exactly 40,960 bytes. Every
  // seventh character becomes a digit (index 14 gives 4), and no character needs JSON escaping.
  std::string d(40 * 1024 - 8, 'x');
  for (std::size_t i = 0; i < d.size(); i += 7) d[i] = char('0' + i % 10);
  return "{\"d\":\"" + d + "\"}";
}

constexpr int kMessages = 400;

// One page-side call after the other; the gap between two arrivals at native code is one whole round trip.
void BM_CommandRoundTrip(benchmark::State& state) {
  auto& b = bench();
  const int n = int(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    b.pings.clear();
    b.done = false;
    b.shell->emit("pings", "{\"n\":" + std::to_string(n) + "}");
    pump_until([&] { return b.done; });
    // n arrivals give n - 1 gaps: 5,000 pings leave 4,999 samples, so after sorting the median is
    // index 2,499 and p99 index 4,949.
    for (std::size_t i = 1; i < b.pings.size(); ++i)
      us.push_back(std::chrono::duration<double, std::micro>(b.pings[i] - b.pings[i - 1]).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_CommandRoundTrip)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The shell's path: Channel::send from native code, the page's bridge parsing each message.
void BM_Channel40KB(benchmark::State& state) {
  auto& b = bench();
  const std::string msg = payload_40k();
  double seconds = 0;
  for (auto _ : state) {
    b.done = false;
    Clock::time_point start;
    // The clock starts when the page's stream command arrives, leaving out the emit and the making
    // of the channel, and stops once the page reports the last message. The lambda refers to
    // locals, so it is valid only until this iteration ends.
    b.on_stream = [&](std::shared_ptr<shell::Channel> ch) {
      start = Clock::now();
      for (int i = 0; i < kMessages; ++i) ch->send(msg);
    };
    b.shell->emit("stream", "{\"n\":" + std::to_string(kMessages) + "}");
    pump_until([&] { return b.done; });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["MB_per_s"] = double(msg.size()) * kMessages * double(state.iterations()) / seconds / 1e6;
}
BENCHMARK(BM_Channel40KB)->Iterations(3)->Unit(benchmark::kMillisecond);

// A bare web view: the same messages as a function argument or spliced into script text.
struct Bare {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int pending = 0;
};

Bare& bare() {
  static Bare* b = [] {
    auto* b = new Bare;
    b->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    b->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(b->window), GTK_WIDGET(b->view));
    gtk_widget_show_all(b->window);
    bool loaded = false;
    g_signal_connect(b->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(b->view, "<script>let bytes = 0; window.take = (m) => { bytes += m.d.length; };</script>",
                              "about:blank");
    // `take` must exist before the first script calls it, hence the wait for the load.
    pump_until([&] { return loaded; });
    return b;
  }();
  return *b;
}

// Collects the result of one evaluation and releases it. The count drops on failure too, so a
// failed script does not leave the caller waiting.
void finished(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* v = g_str_has_prefix(G_OBJECT_TYPE_NAME(source), "WebKit")
                    ? webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)
                    : nullptr;
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  --static_cast<Bare*>(data)->pending;
}

void call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  --static_cast<Bare*>(data)->pending;
}

void BM_CallAsyncFunction40KB(benchmark::State& state) {
  auto& b = bare();
  const std::string msg = payload_40k();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    b.pending = kMessages;
    for (int i = 0; i < kMessages; ++i) {
      // g_variant_builder_end uses the builder up, so each call gets a new one. The message
      // travels as a string argument and the page parses it.
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(msg.c_str()));
      webkit_web_view_call_async_javascript_function(b.view, "return take(JSON.parse(text));", -1,
                                                     g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                     call_finished, &b);
    }
    pump_until([&] { return b.pending == 0; });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["MB_per_s"] = double(msg.size()) * kMessages * double(state.iterations()) / seconds / 1e6;
}
BENCHMARK(BM_CallAsyncFunction40KB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EvaluateJavascript40KB(benchmark::State& state) {
  auto& b = bare();
  // Here the JSON is an object literal inside the script, so the JavaScript parser reads it. The
  // script is 40,960 + 7 = 40,967 bytes, and the rate below counts those 7 as well.
  const std::string script = "take(" + payload_40k() + ");";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    b.pending = kMessages;
    for (int i = 0; i < kMessages; ++i)
      webkit_web_view_evaluate_javascript(b.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          finished, &b);
    pump_until([&] { return b.pending == 0; });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["MB_per_s"] = double(script.size()) * kMessages * double(state.iterations()) / seconds / 1e6;
}
BENCHMARK(BM_EvaluateJavascript40KB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the shell is up, and its page loaded, before any
// benchmark is timed. bare() does not initialise GTK itself, so it depends on this order.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)bench();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
