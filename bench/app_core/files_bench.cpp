// The output-folder readers on a generated folder: listing 10^4 files, one 16 MiB page of a JSON-lines file from
// the page cache, and the call list of a day over a 100,000-line events file. files_compare.py runs GNU find,
// dd and a Python json.loads loop on the same folder beside it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app_core/files.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

// ORVEK_FILES_BENCH_DIR names the folder (files_compare.py shares it); it is made when missing.
fs::path bench_dir() {
  if (const char* d = std::getenv("ORVEK_FILES_BENCH_DIR")) return d;
  return fs::temp_directory_path() / fmt::format("orvek-files-bench-{}", ::getpid());
}

const fs::path& fixture() {
  static const fs::path dir = [] {
    const fs::path d = bench_dir();
    if (fs::exists(d / "listing" / "done")) return d;
    fs::create_directories(d / "listing");
    for (int i = 0; i < 10000; ++i)
      std::ofstream(d / "listing" / fmt::format("2024-05-{:02}_ch{}.frames.jsonl", 1 + i % 28, i)) << "{}\n";
    // A 16 MiB page of frame lines of 200 bytes.
    {
      std::ofstream f(d / "2024-05-01_big.frames.jsonl", std::ios::binary);
      const std::string line = "{\"ts\":\"2024-05-01T12:00:00.000+09:00\",\"kind\":\"frame\",\"raw_hex\":\"" +
                               std::string(120, 'a') + "\"}";
      for (std::size_t written = 0; written < 17u * 1024 * 1024; written += line.size() + 1) f << line << '\n';
    }
    // 100,000 event lines, one in ten a call with a train number; 200 calls of the channel that day.
    {
      std::ofstream f(d / "2024-05-01_ch1.events.jsonl", std::ios::binary);
      for (int i = 0; i < 100000; ++i) {
        const int s = i % 86400;
        const char* kind = i % 10 == 0 ? "call_setup" : "service_info";
        f << fmt::format(R"({{"ts":"2024-05-01T{:02}:{:02}:{:02}.000+09:00","kind":"{}","detail":{{"train_no":"{}M","line":"x"}},"ch":"ch1"}})",
                         s / 3600, s / 60 % 60, s % 60, kind, i % 997)
          << '\n';
      }
    }
    for (int i = 0; i < 200; ++i)
      std::ofstream(d / fmt::format("2024-05-01_ch1_voice_{:02}{:02}00.wav", 4 + i / 60 % 20, i % 60))
          << std::string(44 + 16000, '\0');
    std::ofstream(d / "listing" / "done");
    return d;
  }();
  return dir;
}

void BM_ScanOutputDir10k(benchmark::State& state) {
  const fs::path dir = fixture() / "listing";
  std::size_t n = 0;
  for (auto _ : state) n = app::files::scan_output_dir(dir).size();
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanOutputDir10k)->Unit(benchmark::kMillisecond);

void BM_ReadJsonl16MiB(benchmark::State& state) {
  const fs::path dir = fixture();
  for (auto _ : state) {
    auto chunk = app::files::read_jsonl_in(dir, "2024-05-01_big.frames.jsonl", 0, app::files::kMaxJsonlRead);
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * app::files::kMaxJsonlRead);
}
BENCHMARK(BM_ReadJsonl16MiB)->Unit(benchmark::kMillisecond);

void BM_ListCalls100kLines(benchmark::State& state) {
  const fs::path dir = fixture();
  std::size_t n = 0;
  for (auto _ : state) n = app::files::build_call_list(dir, "2024-05-01", false, 3, TimeZone::fixed(9 * 3600)).size();
  state.counters["calls"] = static_cast<double>(n);
}
BENCHMARK(BM_ListCalls100kLines)->Unit(benchmark::kMillisecond);

}  // namespace
