// The diagnostic report over a log folder holding three full log files (5 MiB each, the rotation limit): the
// saved report (the whole joined log) and the copied one (its last 300 lines). Each carries hosts, UUIDs and the
// profile folder to clean, in about one line in ten. The device listing is a stand-in, so only the report's own
// work is timed.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "app_core/app_state.h"
#include "base/task.h"
#include "desktop/diagnostics/report.h"

namespace {

namespace fs = std::filesystem;
namespace diag = orvek::desktop::diagnostics;

constexpr std::size_t kFileBytes = 5'242'880;

// Log folder, configuration, app state and task runtime from which the benchmarks below draw, with
// the files in a folder named by process id so that parallel runs do not collide.
struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("orvek-diag-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    const char* names[] = {"orvek-receiver_2026-12-14_00-00-00.log", "orvek-receiver_2026-12-15_00-00-00.log",
                           "orvek-receiver.log"};
    for (const char* name : names) {
      std::string text;
      // The loop adds whole lines while the text is below the limit, so it ends less than one line
      // over; both line forms are shorter than 200 bytes in UTF-8, so the buffer does not regrow.
      text.reserve(kFileBytes + 200);
      for (std::size_t i = 0; text.size() < kFileBytes; ++i) {
        if (i % 10 == 0)
          text += "2026-12-15T09:00:00.000+09:00 warn orvek_sdr::rtl_tcp: r1: 10.0.0.50:1234 に再接続 "
                  "12345678-9abc-DEF0-1234-56789abcdef0 /home/bench/captures/a.cu8\n";
        else
          text += "2026-12-15T09:00:00.000+09:00 info orvek_engine::worker: r1: 10s サンプル 20480000 電力 -29.0 dBFS "
                  "最大 -24.3 dBFS 取りこぼし 0 溢れ 0 飽和 0.00%\n";
      }
      // The temporary stream closes at the end of the statement, so the file is written out before
      // anything reads it.
      std::ofstream(dir / "logs" / name, std::ios::binary) << text;
    }
    std::ofstream(dir / "config.json", std::ios::binary)
        << R"({"radios":[{"id":"r1","device":{"kind":"rtl_tcp","host":"10.0.0.50","port":1234}},)"
        << R"({"id":"r2","device":{"kind":"rtl_tcp","host":"10.0.0.5","port":1234}}],"output_dir":"/home/bench/rec"})";
    orvek::app::AppStateParts parts;
    parts.config_path = dir / "config.json";
    parts.presets = orvek::config::PresetList{};
    parts.seams.devices.enumerate_devices = [] { return orvek::sdr::DeviceListing{}; };
    state = std::make_shared<orvek::app::AppState>(std::move(parts));
    auto s = std::make_shared<diag::ReportSources>();
    s->version = "1.1.0";
    s->os = "Debian GNU/Linux 12 (bookworm) [64-bit] x86_64";
    s->log_folder = dir / "logs";
    // Matches the path in the warn lines; it is only text here, and the fixture creates no such
    // folder.
    s->profile_folder = "/home/bench";
    sources = s;
    runtime = std::move(*orvek::TaskRuntime::start({}));
  }
  ~Fixture() {
    // Stops the runtime before its files go; the members themselves are destroyed after this body,
    // runtime first, as it is declared last.
    runtime->shutdown();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::shared_ptr<orvek::app::AppState> state;
  std::shared_ptr<const diag::ReportSources> sources;
  std::unique_ptr<orvek::TaskRuntime> runtime;
};

Fixture& fixture() {
  // Built on the first call and kept until exit. Callers take it before their timing loop, so
  // writing about 15 MiB of logs is not measured.
  static Fixture f;
  return f;
}

// Times whole reports, since block_on waits for the build task's result. An empty `tail` asks for
// the full log, a number for that many last lines. A failed build ends the benchmark with an error
// instead of a figure.
void run(benchmark::State& state, std::optional<std::size_t> tail) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto report = orvek::block_on(*f.runtime, diag::diagnostic_report_build(tail, f.sources, f.state,
                                                                            f.dir / "update.json",
                                                                            f.runtime->blocking()));
    if (!report) {
      state.SkipWithError("the report broke off");
      return;
    }
    bytes = report->size();
    benchmark::DoNotOptimize(report->data());
  }
  // Size of the last report only, not a sum over the iterations.
  state.counters["report_MiB"] = static_cast<double>(bytes) / 1048576.0;
}

// The floor: only reading the three files into memory, as any report of them must.
void BM_ReadLogFilesOnly_3x5MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string text = diag::collect_log_text(f.dir / "logs");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ReadLogFilesOnly_3x5MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_DiagnosticReport_Save_3x5MiB(benchmark::State& state) { run(state, std::nullopt); }
void BM_DiagnosticReport_Copy_3x5MiB_Tail300(benchmark::State& state) { run(state, diag::report_log_tail_lines); }
BENCHMARK(BM_DiagnosticReport_Save_3x5MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_DiagnosticReport_Copy_3x5MiB_Tail300)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
