// Records per second through the logging facade into the program's rotating log file, beside spdlog's own
// rotating_file_sink_mt behind a plain spdlog logger with the same line layout, limit (5 MiB) and number of kept
// files. Each is measured buffered and flushing every record (the program flushes every record, so a crash
// loses nothing). Files go to a fresh folder under the temporary folder.
//
// Run: build/release/bench/base/log_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/log_file.h"

namespace {

using namespace orvek;
namespace fs = std::filesystem;

constexpr std::size_t kMaxBytes = 5'242'880;
constexpr std::size_t kKeep = 2;
constexpr const char* kTarget = "orvek_engine::worker";

fs::path fresh_folder(const char* name) {
  fs::path p = fs::temp_directory_path() / ("orvek-log-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void BM_FacadeRotatingLogFile(benchmark::State& state) {
  const bool flush_each = state.range(0) != 0;
  log::LogFileConfig c;
  c.folder = fresh_folder(flush_each ? "facade-flush" : "facade");
  c.max_bytes = kMaxBytes;
  c.keep = kKeep;
  c.flush_each_record = flush_each;
  auto sink = log::RotatingLogFile::open(c);
  if (!sink) {
    state.SkipWithError(sink.error().c_str());
    return;
  }
  log::set_console(log::Console::None);
  log::add_output(*sink);
  std::uint64_t n = 0;
  for (auto _ : state) log::info(kTarget, "{}: 受信を始めた（{} 件目）", "rtl-0", n++);
  log::remove_output(*sink);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(c.folder);
}

void BM_SpdlogRotatingFileSinkMt(benchmark::State& state) {
  const bool flush_each = state.range(0) != 0;
  const fs::path folder = fresh_folder(flush_each ? "spdlog-flush" : "spdlog");
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / "orvek-receiver.log").string(),
                                                                     kMaxBytes, kKeep);
  sink->set_pattern("[%Y-%m-%d][%H:%M:%S][%l][%n] %v");
  spdlog::logger logger(kTarget, sink);
  logger.set_level(spdlog::level::info);
  logger.flush_on(flush_each ? spdlog::level::trace : spdlog::level::warn);
  std::uint64_t n = 0;
  for (auto _ : state) logger.info("{}: 受信を始めた（{} 件目）", "rtl-0", n++);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(folder);
}

BENCHMARK(BM_FacadeRotatingLogFile)->ArgName("flush_each")->Arg(0)->Arg(1);
BENCHMARK(BM_SpdlogRotatingFileSinkMt)->ArgName("flush_each")->Arg(0)->Arg(1);

}  // namespace
