// What the decode thread pays per IQ block to spread its channels over workers: one fresh thread per channel per
// block (the kit's fan_out) beside the decode thread's ChannelWorkers, a persistent thread per channel released
// and collected with std::barrier. "Empty" runs no work, so the figure is the hand-out and join alone;
// "Channelizer" feeds a 262,144-sample block at 2,048,000 S/s through each channel's channelizer, the work a
// block costs between decode passes. A block lasts 128 ms, so 2 % of a core is 2.56 ms of CPU per block.
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/thread.h"
#include "core/dsp/channelizer.h"
#include "engine/channel_workers.h"

namespace {

using namespace orvek;

constexpr double kRate = 2'048'000.0;
constexpr std::size_t kBlock = 262'144;

struct Channels {
  std::vector<dsp::Channelizer> ch;
  std::vector<dsp::ChannelOutput> out;
  std::vector<std::complex<float>> block;
  explicit Channels(std::size_t n) : block(kBlock) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.1f);
    for (auto& s : block) s = {g(rng), g(rng)};
    for (std::size_t i = 0; i < n; ++i) {
      ch.push_back(*dsp::build_channelizer(static_cast<float>(-900'000.0 + 45'000.0 * static_cast<double>(i)),
                                           static_cast<float>(kRate)));
      out.emplace_back();
    }
  }
  void run(std::size_t i) {
    dsp::channelizer_feed(ch[i], out[i], block);
    out[i].buffer.clear();  // the decode pass would consume it
  }
};

// Second argument: the workers' stack in KiB (0: the platform's default).
void BM_FanOutEmpty(benchmark::State& state) {
  std::vector<int> items(static_cast<std::size_t>(state.range(0)));
  const std::size_t stack = static_cast<std::size_t>(state.range(1)) * 1024;
  for (auto _ : state) {
    auto r = fan_out(std::span(items), [](int& x) { return x; }, stack);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ChannelWorkersEmpty(benchmark::State& state) {
  engine::ChannelWorkers workers;
  const std::function<engine::ChannelOutput(std::size_t)> work = [](std::size_t) { return engine::ChannelOutput{}; };
  for (auto _ : state) benchmark::DoNotOptimize(workers.run(static_cast<std::size_t>(state.range(0)), work));
}

void BM_FanOutChannelizer(benchmark::State& state) {
  Channels c(static_cast<std::size_t>(state.range(0)));
  std::vector<std::size_t> items(c.ch.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
  for (auto _ : state) {
    auto r = fan_out(std::span(items), [&](std::size_t& i) {
      c.run(i);
      return 0;
    });
    benchmark::DoNotOptimize(r);
  }
}

void BM_ChannelWorkersChannelizer(benchmark::State& state) {
  Channels c(static_cast<std::size_t>(state.range(0)));
  engine::ChannelWorkers workers;
  const std::function<engine::ChannelOutput(std::size_t)> work = [&](std::size_t i) {
    c.run(i);
    return engine::ChannelOutput{};
  };
  for (auto _ : state) benchmark::DoNotOptimize(workers.run(c.ch.size(), work));
}

// Process CPU time: what the work costs the machine, whatever the other developers' load does to wall time.
BENCHMARK(BM_FanOutEmpty)->ArgsProduct({{1, 8, 40}, {0, 2048, 256}})->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelWorkersEmpty)->Arg(1)->Arg(8)->Arg(40)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOutChannelizer)->Arg(1)->Arg(8)->Arg(40)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelWorkersChannelizer)->Arg(1)->Arg(8)->Arg(40)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
