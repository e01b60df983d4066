// A 1 MiB apply_config body: parsed and read into its record alone, and through the whole remote-call handler
// (router, guard, endpoint, dispatcher, the engine job with an engine that accepts at once, the write of
// config.json into a temporary folder, the reply).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_core/app_state.h"
#include "app_core/engine_calls.h"
#include "base/log.h"
#include "base/task.h"
#include "web/http/router.h"
#include "web/rpc/endpoint.h"
#include "web/rpc/params.h"

namespace {

using namespace orvek;
using namespace orvek::web;
namespace fs = std::filesystem;

// About 1 MiB: one receiver whose label is most of it, beside a second with 2,000 monitored channels.
std::string big_body() {
  std::string label;
  while (label.size() < 900'000) label += "受信機";
  std::string monitored;
  for (int i = 0; i < 2000; ++i) monitored += (i ? ",\"ch" : "\"ch") + std::to_string(i) + "\"";
  std::string radio = R"({"id":"r0","device":{"type":"cu8","path":"/data/a.cu8"},"center_hz":158000000,)"
                      R"("sample_rate":1024000,"gain":{"type":"none"},"label":")" + label + R"("})";
  std::string second = R"({"id":"r1","device":{"type":"cu8","path":"/data/b.cu8"},"center_hz":158000000,)"
                       R"("sample_rate":1024000,"gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":29.7},)"
                       R"("bias_t":false,"direct_sampling":false},"monitored":[)" + monitored + "]}";
  return R"({"config":{"radios":[)" + radio + "," + second + "]}}";
}

// Accepts every configuration at once, or refuses it with one error (then nothing is written).
class InstantEngine : public app::EngineCalls {
 public:
  explicit InstantEngine(bool accept) : accept_(accept) {}
  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine&, config::AppConfig) override {
    if (accept_) return {};
    return std::unexpected(std::vector<config::ConfigError>{config::ConfigError{config::ConfigError::Save{"x"}}});
  }
  void apply_patch(engine::Engine&, std::string_view, const app::RadioPatch&) override {}
  config::AppConfig current_config(const engine::Engine&) const override { return {}; }
  void set_presets(engine::Engine&, std::shared_ptr<const config::PresetList>) override {}
  std::expected<void, std::string> set_iq_recording(engine::Engine&, std::string_view, bool) override { return {}; }
  std::expected<void, std::string> cu8_control(engine::Engine&, std::string_view,
                                               const config::Cu8Command&) override {
    return {};
  }

 private:
  bool accept_;
};

void BM_ApplyConfigBody1MiB_ParseAndRead(benchmark::State& state) {
  const std::string body = big_body();
  for (auto _ : state) {
    auto parsed = parse_rpc_body(body);
    auto record = read_params<commands::Config>(*parsed);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Arg 1: accepted, so config.json is written (through a temporary file, flushed to the disk); 0: refused.
void BM_ApplyConfigBody1MiB_WholeHandler(benchmark::State& state) {
  const bool accept = state.range(0) == 1;
  const fs::path dir = fs::temp_directory_path() / ("orvek-rpc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  app::AppSeams seams;
  seams.engine_calls = [accept](std::shared_ptr<const config::PresetList>) {
    return std::make_unique<InstantEngine>(accept);
  };
  fs::create_directories(dir / "presets");
  log::set_level(log::Level::Off);  // the empty preset folder is reported once per state
  auto app = app::AppState::create(dir / "data", dir / "presets", std::move(seams));
  auto rt = std::move(*TaskRuntime::start({.name = "bench", .worker_threads = 2}));
  auto built = build_router(app, {"127.0.0.1"}, nullptr, nullptr, 0, rt->blocking());
  const std::string body = big_body();
  int status = 0;
  for (auto _ : state) {
    Exchange ex;
    ex.request = RequestView{"POST", "/api/rpc/apply_config",
                             {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}};
    ex.read_body = [&body](std::size_t) -> Task<std::expected<std::string, BodyError>> { co_return body; };
    auto r = block_on(*rt, [&]() -> Task<Response> {
      Task<Response> t = built.router->handle(ex);
      Response resp = co_await std::move(t);
      co_return resp;
    });
    status = r ? r->status : -1;
  }
  state.counters["status"] = status;
  rt->shutdown();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ApplyConfigBody1MiB_ParseAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyConfigBody1MiB_WholeHandler)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
