// The operations a page calls most on a running program: a patch of one running receiver (engine job, the
// stored file read, patched and replaced, the event) and the receivers' states, with 16 receivers configured,
// one of them playing a recording. Goals: a patch within 20 ms, states within 100 µs.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app_core/ops.h"
#include "base/build_paths.h"
#include "core/tavel/datalink/table_loading.h"

namespace {

using namespace orvek;
namespace fs = std::filesystem;

struct Running {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvek-ops-bench-{}", ::getpid());
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<TaskRuntime> runtime;

  Running() {
    datalink::DataTables tables;
    tables.sets["orv-std"] = std::make_shared<const datalink::TableSet>();
    (void)datalink::set_data_tables(std::move(tables));
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    {
      // Ten seconds of IQ: the receiver is still playing while the benchmark runs.
      std::ofstream out(dir / "rec.cu8", std::ios::binary);
      const std::string second(2 * 1'024'000, '\x7f');
      for (int i = 0; i < 10; ++i) out << second;
    }
    state = app::AppState::create(dir / "data", fs::path(build_paths::source_dir) / "data" / "presets");
    runtime = std::move(*TaskRuntime::start({}));
    config::AppConfig c;
    c.output.dir = dir / "captures";
    for (int i = 0; i < 16; ++i) {
      config::RadioConfig r;
      r.id = fmt::format("r{:02}", i);
      r.label = r.id;
      // Only the first has a recording; the others end in error at once.
      r.device.kind = config::DeviceSelector::Cu8{(dir / (i == 0 ? "rec.cu8" : "missing.cu8")).string()};
      r.center_hz = 158'000'000;
      r.sample_rate = 1'024'000;
      r.gain.kind = config::GainConfig::None{};
      r.preset = "sample-plan";
      r.monitored = {"d1"};
      c.radios.push_back(r);
    }
    (void)block_on(*runtime, app::ops::apply_config(state, runtime->blocking(), c));
  }
  ~Running() {
    (void)block_on(*runtime, app::ops::stop_all(state, runtime->blocking()));
    runtime->shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Running& running() {
  static Running r;
  return r;
}

void BM_ApplyPatchRunningReceiver(benchmark::State& st) {
  Running& r = running();
  bool on = false;
  for (auto _ : st) {
    app::RadioPatch p;
    p.gain_auto = on = !on;
    p.monitored = std::vector<std::string>{on ? "d1" : "v1"};
    auto done = block_on(*r.runtime, app::ops::apply_patch(r.state, r.runtime->blocking(), "r00", std::move(p)));
    if (!done || !*done) st.SkipWithError("patch failed");
  }
}
BENCHMARK(BM_ApplyPatchRunningReceiver)->Unit(benchmark::kMillisecond);

void BM_States16Receivers(benchmark::State& st) {
  Running& r = running();
  for (auto _ : st) benchmark::DoNotOptimize(app::ops::states(*r.state));
}
BENCHMARK(BM_States16Receivers)->Unit(benchmark::kMicrosecond);

}  // namespace
