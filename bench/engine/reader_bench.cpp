// The reader loop flat out over a recording of the sample plan made by txgen, beside the file player alone on the
// same file: the reader's share is the difference (its measurement, the fresh buffer per block, the queue to a
// decode thread that only drops the blocks). Both play the whole recording per iteration and count samples per
// second; the block measurement is timed on its own as well.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "base/channel.h"
#include "base/thread.h"
#include "engine/gain_control.h"
#include "engine/input_level.h"
#include "engine/reader_loop.h"
#include "engine/session.h"
#include "sdr/cu8.h"

namespace {

using namespace orvek;
namespace fs = std::filesystem;

struct Recording {
  fs::path dir, file;
  Recording() {
    std::string templ = (fs::temp_directory_path() / "reader_bench_XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir = templ;
    file = dir / "sample.cu8";
    const std::string cmd = fmt::format("'{}' --plan '{}' --out '{}' --seconds 8 >/dev/null 2>&1", build_paths::txgen,
                                        build_paths::sample_plan, file.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("txgen");
  }
  ~Recording() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& recording() {
  static const Recording r;
  return r.file;
}

// Flat out: no playback control and no pacing, so the end of the file is an empty read.
std::unique_ptr<sdr::Cu8Source> open_flat_out() {
  auto s = sdr::open_cu8(recording());
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

void BM_FilePlayerAlone(benchmark::State& state) {
  double samples = 0, blocks = 0;
  for (auto _ : state) {
    auto source = open_flat_out();
    sdr::IqBlock block;
    for (;;) {
      auto n = source->read_chunk(block);
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(block.data());
      samples += static_cast<double>(*n);
      ++blocks;
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["per_block"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilePlayerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The player alone with a fresh buffer per read, as the reader takes them, freed at once.
void BM_FilePlayerFreshBuffers(benchmark::State& state) {
  double samples = 0, blocks = 0;
  for (auto _ : state) {
    auto source = open_flat_out();
    for (;;) {
      sdr::IqBlock block;
      auto n = source->read_chunk(block);
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(block.data());
      samples += static_cast<double>(*n);
      ++blocks;
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["per_block"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilePlayerFreshBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The player alone writing into as many buffers in turn as a full block queue holds, on one thread: what the
// reader pays for buffers that are no longer in the cache when they come back.
void BM_FilePlayerQueueOfBuffers(benchmark::State& state) {
  double samples = 0, blocks = 0;
  std::vector<sdr::IqBlock> ring(engine::block_queue_capacity(2'048'000) + 2);
  std::size_t next = 0;
  for (auto _ : state) {
    auto source = open_flat_out();
    for (;;) {
      sdr::IqBlock& block = ring[next++ % ring.size()];
      auto n = source->read_chunk(block);
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(block.data());
      samples += static_cast<double>(*n);
      ++blocks;
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["per_block"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilePlayerQueueOfBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderLoopSpeed0(benchmark::State& state) {
  double samples = 0, blocks = 0;
  // One session's pool: every pass after the first finds the buffers of the one before.
  auto pool = std::make_shared<engine::BlockPool>(engine::block_queue_capacity(2'048'000) + 2);
  for (auto _ : state) {
    auto source = open_flat_out();
    const double rate = source->sample_rate_hz();
    Bounded<sdr::ReaderMessage> queue(engine::block_queue_capacity(rate));
    Unbounded<engine::ReaderCommand> commands;
    engine::SessionShared shared("bench", engine::EngineEventSender{1});
    auto gain = std::make_unique<engine::GainControl>("bench", config::GainConfig{}, false, *source, shared.input, rate);
    engine::ReaderThreadClosure c{std::move(gain),
                                  std::move(queue.sender),
                                  std::make_unique<engine::NoIqStage>(),
                                  std::move(commands.receiver),
                                  std::move(shared),
                                  "bench",
                                  std::make_shared<std::atomic<bool>>(false),
                                  std::move(source),
                                  rate,
                                  true,
                                  &real_monotonic_clock(),
                                  pool};
    // The decode side only takes the blocks and gives their buffers back, as the session's decode thread does.
    auto consumer = spawn_thread("bench-decode", [rx = std::move(queue.receiver), spent = c.spent, &samples,
                                                  &blocks]() mutable {
      for (auto m = rx.recv(); m; m = rx.recv()) {
        if (auto* b = std::get_if<sdr::ReaderMessage::Block>(&m->kind)) {
          samples += static_cast<double>(b->samples.size());
          ++blocks;
          spent->give(std::move(b->samples));
        }
      }
    });
    engine::run_reader_loop(std::move(c));
    (void)consumer->join();
  }
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["per_block"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReaderLoopSpeed0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measuring one 262,144-sample block and taking the source's counters.
void BM_MeasureBlock(benchmark::State& state) {
  std::vector<sdr::Iq> block(sdr::kBlockSamples, sdr::Iq{0.3f, -0.2f});
  engine::ReaderLevelStats stats;
  sdr::SourceCounters previous, now;
  engine::InputStatus input;
  for (auto _ : state) {
    engine::measure_block(stats, block);
    now.converted += block.size();
    benchmark::DoNotOptimize(engine::take_counters(stats, previous, now, input));
  }
}
BENCHMARK(BM_MeasureBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
