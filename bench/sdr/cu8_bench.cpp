// The file player flat out (speed 0) over a recording in the page cache, block by block as the reader takes them,
// beside a plain read() loop over the same file with the same request size. Both count samples (2 bytes each) per
// second; the player also counts its heap allocations per block. bench/sdr/cu8_compare.py runs the pair with
// interleaved repetitions and prints medians and the ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "sdr/cu8.h"

namespace {

using namespace orvek::sdr;
namespace fs = std::filesystem;

// 64 MiB: 128 blocks, well inside the page cache and well beyond the caches of the core.
constexpr std::size_t kFileBytes = 64u << 20;

// The recording and its side file, made once per run and removed at exit.
struct Recording {
  fs::path dir, file;
  Recording() {
    std::string templ = (fs::temp_directory_path() / "cu8_bench_XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir = templ;
    std::mt19937 rng(11);
    std::normal_distribution<float> g(127.5f, 40.0f);
    std::vector<char> bytes(kFileBytes);
    for (auto& b : bytes) b = static_cast<char>(static_cast<std::uint8_t>(std::clamp(g(rng), 0.0f, 255.0f)));
    file = dir / "bench.cu8";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir / "bench.json") << R"({"sample_rate":2048000,"center_hz":158000000})";
  }
  ~Recording() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Written just now, so its pages are in the cache.
const fs::path& recording() {
  static const Recording r;
  return r.file;
}

void samples_per_second(benchmark::State& state, double samples) {
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
}

void BM_Cu8Playback(benchmark::State& state) {
  auto opened = open_cu8(recording());
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  Cu8Source& source = **opened;
  auto playback = std::make_shared<Cu8Playback>(source.total_samples());
  playback->with([](PlaybackState& p) { p.speed = 0.0f; });
  source.set_playback(playback);
  source.start_pacing();
  IqBlock block;
  double samples = 0;
  std::uint64_t blocks = 0;
  const std::uint64_t allocs_before = heap_allocations();
  for (auto _ : state) {
    auto n = source.read_chunk(block);
    if (n && *n == 0) {
      // The end: start over as the engine's resume does.
      playback->with([](PlaybackState& p) {
        p.paused = false;
        p.pending_seek = 0;
      });
      n = source.read_chunk(block);
    }
    if (!n) {
      state.SkipWithError(n.error().message.c_str());
      return;
    }
    samples += static_cast<double>(*n);
    ++blocks;
    benchmark::DoNotOptimize(block.data());
  }
  samples_per_second(state, samples);
  // The first block grows the caller's list once; every block after it allocates nothing.
  state.counters["allocs_per_block"] =
      static_cast<double>(heap_allocations() - allocs_before) / static_cast<double>(blocks);
}

void BM_PlainRead(benchmark::State& state) {
  const int fd = ::open(recording().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  std::vector<std::uint8_t> buf(2 * kCu8Block);
  double samples = 0;
  for (auto _ : state) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) {
      ::lseek(fd, 0, SEEK_SET);
      n = ::read(fd, buf.data(), buf.size());
    }
    if (n < 0) {
      state.SkipWithError("read");
      break;
    }
    samples += static_cast<double>(n) / 2;
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  samples_per_second(state, samples);
}

BENCHMARK(BM_Cu8Playback)->Name("BM_Cu8Playback/speed0");
BENCHMARK(BM_PlainRead)->Name("BM_PlainRead/512KiB");

}  // namespace
