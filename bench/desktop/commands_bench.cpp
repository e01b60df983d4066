// Main-thread time of one inline command, from the handler's call to its return (reading the arguments from the
// object the shell parsed, the work, the answer). Each benchmark makes 10^4 calls in one iteration and reports
// the median, p99 and maximum in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "audio_out/fake_host.h"
#include "audio_out/mix.h"
#include "audio_out/output_worker.h"
#include "base/json/value.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/invocation.h"

namespace {

namespace shell = orvek::desktop::shell;
namespace json = orvek::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10'000;

json::Value samples(std::size_t n) {
  json::Array a;
  a.reserve(n);
  for (std::size_t i = 0; i < n; ++i) a.emplace_back(static_cast<std::int64_t>((i * 7919) % 20001) - 10000);
  return json::Value(std::move(a));
}

// Times `calls` calls of one command with the arguments, each on an invocation built beforehand.
void time_calls(benchmark::State& state, const shell::InvokeHandler& handler, const std::string& name,
                const json::Value& args) {
  std::vector<double> us;
  us.reserve(kCalls);
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kCalls; ++i) {
      bool ok = false;
      shell::Invocation inv(name, args, "main", [&ok](shell::Answer a) {
        ok = std::get<shell::JsonAnswer>(a).ok;
      });
      const auto t0 = Clock::now();
      const bool taken = handler(inv);
      const auto t1 = Clock::now();
      if (!taken || !ok) {
        state.SkipWithError("the command was refused");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

void BM_AudioOutputPush_320(benchmark::State& state) {
  auto mixer = std::make_shared<orvek::audio_out::TrackMixer>();
  orvek::desktop::commands::CommandContext ctx;
  ctx.audio = orvek::audio_out::start_audio_output(mixer, {}, std::make_shared<orvek::audio_out::FakeHost>());
  const auto handler = orvek::desktop::commands::make_invoke_handler(std::move(ctx));
  // One voice channel's 40 ms frames; the buffer runs full and drops, as when nobody plays it.
  json::Value args(json::Object{{"track", json::Value("v1")}, {"pcm", samples(320)}});
  time_calls(state, handler, "audio_output_push", args);
}
BENCHMARK(BM_AudioOutputPush_320)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TuningPreview_8000(benchmark::State& state) {
  orvek::desktop::commands::CommandContext ctx;
  ctx.state = std::make_shared<orvek::app::AppState>(std::filesystem::temp_directory_path() / "orvek-bench.json",
                                                     orvek::config::PresetList{});
  const auto handler = orvek::desktop::commands::make_invoke_handler(std::move(ctx));
  json::Value req(json::Object{{"session", json::Value("bench")},
                               {"reset", json::Value(false)},
                               {"pcm", samples(8000)},
                               {"bypass", json::Value(false)},
                               {"last", json::Value(false)}});
  json::Value args(json::Object{{"req", std::move(req)}});
  time_calls(state, handler, "tuning_preview", args);
}
BENCHMARK(BM_TuningPreview_8000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
