// Needs a display (xvfb-run -a). Engine events through the desktop subscription into one real page, at a paced
// rate with a receiver's mix (waterfall rows of 1,024 bins, 20-ms audio blocks, frame records), for a fixed time.
// Reports what the page received and in which order, the lag warnings, and how late the main loop's 100-ms tick
// came (the loop must keep answering while the page is fed).
//
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/desktop/desktop_subscription_bench

#include <gtk/gtk.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_core/events.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/app_events.h"
#include "desktop/commands/subscription.h"
#include "desktop/shell/shell.h"

namespace shell = orvek::desktop::shell;
namespace engine = orvek::engine;
namespace app = orvek::app;
using Clock = std::chrono::steady_clock;

namespace {

// Each event carries its place in the stream: "seq" of a row or an audio block, "si" of a frame's record.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
const b = window.__ORVEK__;
const place = (m) => m.type === "frame" ? m.rec.si : m.seq;
let t = { n: 0, gaps: 0, next: 0, bytes: 0 };
b.listen("go", () => {
  t = { n: 0, gaps: 0, next: 0 };
  const ch = new b.Channel((m) => {
    const i = place(m);
    if (i !== t.next) t.gaps++;
    t.next = i + 1;
    t.n++;
  });
  b.invoke("subscribe", { onEvent: ch });
});
b.listen("finish", () => b.invoke("done", { n: t.n, gaps: t.gaps }));
b.invoke("ready", {});
</script></body></html>)HTML";

struct Bench {
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<orvek::TaskRuntime> runtime;
  orvek::desktop::commands::Subscription subscription;
  engine::EngineEventSender events{engine::kEngineEventCapacity};
  orvek::Broadcast<app::AppEvent> app_events{app::kAppEventSlots};
  bool ready = false;
  bool subscribed = false;
  std::optional<orvek::json::Value> done;
};

// Counts what the pump handed to the page, so the end is announced only after the last delivery.
class Counting final : public app::EventChannel {
 public:
  Counting(std::shared_ptr<app::EventChannel> inner, std::atomic<std::uint64_t>& n) : inner_(std::move(inner)), n_(n) {}
  bool deliver(std::string json_text) override {
    const bool ok = inner_->deliver(std::move(json_text));
    n_.fetch_add(1);
    return ok;
  }

 private:
  std::shared_ptr<app::EventChannel> inner_;
  std::atomic<std::uint64_t>& n_;
};

std::atomic<std::uint64_t> delivered{0};

Bench& bench() {
  static Bench* b = [] {
    auto* b = new Bench;
    auto rt = orvek::TaskRuntime::start({.name = "bench-rt", .worker_threads = 2});
    if (!rt) std::exit(1);
    b->runtime = std::move(*rt);
    shell::ShellConfig config;
    config.assets.find = [](std::string_view p) -> std::optional<shell::Asset> {
      if (p == "index.html") return shell::Asset{kPage, "text/html"};
      return std::nullopt;
    };
    config.invoke = [b](shell::Invocation& inv) {
      const std::string& n = inv.command();
      if (n == "ready") b->ready = true;
      else if (n == "done") b->done = inv.args();
      else if (n == "subscribe") {
        auto ch = inv.channel("onEvent");
        if (!ch) return false;
        b->subscription.replace(*b->runtime, {b->events.subscribe(), b->app_events.subscribe()},
                                std::make_shared<Counting>(orvek::desktop::page_event_channel(*ch), delivered));
        b->subscribed = true;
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

void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Of every 20 events: one waterfall row, three audio blocks, sixteen frame records.
engine::EngineEvent mixed(std::uint64_t i) {
  switch (i % 20) {
    case 0: {
      std::vector<float> bins(1024);
      for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = -95.0f + float((k * 37 + i) % 400) * 0.125f;
      return engine::WaterfallEvent{"r1", i, 158'000'000, 1'024'000, std::move(bins)};
    }
    case 5:
    case 10:
    case 15: {
      std::vector<std::int16_t> pcm(160);
      for (std::size_t k = 0; k < pcm.size(); ++k) pcm[k] = std::int16_t((k * 911 + i) % 20000) - 10000;
      return engine::AudioEvent{"r1", "v3", std::move(pcm), i};
    }
    default: {
      engine::FrameEvent f{"r1", "d1", {}};
      f.rec.ts = "2026-12-15T22:01:02.345+09:00";
      f.rec.radio = "r1";
      f.rec.ch = "d1";
      f.rec.freq_hz = 158'125'000;
      f.rec.si = i;
      f.rec.slot = std::uint8_t(i % 4);
      f.rec.code_ok = true;
      f.rec.raw_hex = std::string(74, 'a');
      f.rec.payload_hex = std::string(56, '5');
      return f;
    }
  }
}

// range(0): events per second; range(1): seconds.
void BM_SubscriptionIntoPage(benchmark::State& state) {
  auto& b = bench();
  const auto rate = std::uint64_t(state.range(0));
  const auto seconds = std::uint64_t(state.range(1));
  const std::uint64_t total = rate * seconds;
  orvek::log::RingSink logs;
  double elapsed = 0, worst_tick_ms = 0;
  std::uint64_t received = 0, gaps = 0;
  for (auto _ : state) {
    b.subscribed = false;
    b.done.reset();
    delivered = 0;
    b.shell->emit("go", "null");
    pump_until([&] { return b.subscribed; });

    // The main loop's own tick: how late it fires shows whether the loop keeps answering.
    struct Tick {
      Clock::time_point last = Clock::now();
      double worst_ms = 0;
    } tick;
    const guint tick_id = g_timeout_add(
        100, +[](gpointer p) -> gboolean {
          auto* t = static_cast<Tick*>(p);
          const auto now = Clock::now();
          t->worst_ms = std::max(t->worst_ms, std::chrono::duration<double, std::milli>(now - t->last).count() - 100);
          t->last = now;
          return G_SOURCE_CONTINUE;
        },
        &tick);

    std::atomic<bool> published{false};
    const auto start = Clock::now();
    std::thread publisher([&] {
      // Paced in 10-ms steps, as a receiver's threads publish.
      const std::uint64_t per_step = std::max<std::uint64_t>(1, rate / 100);
      std::uint64_t i = 0;
      auto at = Clock::now();
      while (i < total) {
        for (std::uint64_t k = 0; k < per_step && i < total; ++k, ++i) (void)b.events.send(mixed(i));
        at += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(at);
      }
      published = true;
      g_main_context_wakeup(nullptr);
    });
    pump_until([&] { return published.load() && delivered.load() >= total; });
    publisher.join();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    b.shell->emit("finish", "null");
    pump_until([&] { return b.done.has_value(); });
    g_source_remove(tick_id);
    worst_tick_ms = tick.worst_ms;
    received = b.done->find("n")->as_u64();
    gaps = b.done->find("gaps")->as_u64();
  }
  state.counters["events"] = double(total);
  state.counters["received"] = double(received);
  state.counters["gaps"] = double(gaps);
  state.counters["events_per_s"] = double(received) / elapsed;
  state.counters["lag_warnings"] = double(logs.texts(app::kEventsLogTarget).size());
  state.counters["worst_tick_late_ms"] = worst_tick_ms;
}
BENCHMARK(BM_SubscriptionIntoPage)->Args({3000, 30})->Args({6000, 10})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)bench();
  benchmark::RunSpecifiedBenchmarks();
  bench().subscription.stop();
  bench().runtime->shutdown();
  benchmark::Shutdown();
  return 0;
}
