// Uplink decoding of one 4 s window (153600 samples at 38400 S/s): the decoder step with a few bursts and with
// bursts filling the window, and the preamble correlation on its own.

#include <benchmark/benchmark.h>

#include "core/tavel/decode.h"
#include "core/tavel/uplink/uplink_sync.h"
#include "core/tavel/test_support/uplink_signal.h"

namespace {

using namespace orvek::tavel;

constexpr std::size_t kWindow = 153600;

// Sparse: three bursts of 2 to 4 slots. Dense: a 2-slot burst every 200 ms (40 % of the window on air), so the
// whole window is one span.
std::vector<Sample> window(bool dense, double snr_db) {
  std::vector<testing::UplinkBurst> bursts;
  if (dense) {
    for (std::uint64_t k = 0; k < 19; ++k) bursts.push_back(testing::make_uplink_burst(600 + 1920 * k, 2, 10 + k));
  } else {
    bursts = {testing::make_uplink_burst(3000, 2, 1), testing::make_uplink_burst(15000, 4, 2),
              testing::make_uplink_burst(30000, 3, 3)};
  }
  testing::UplinkScene scene;
  scene.samples = kWindow;
  scene.snr_db = snr_db;
  return testing::render_uplink(bursts, scene);
}

void set_rate(benchmark::State& state) {
  // One 4 s window per iteration: channels one core can follow in real time.
  state.counters["channels_per_core"] = benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeStep4s(benchmark::State& state) {
  const auto x = window(state.range(0) != 0, static_cast<double>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_step(x));
  set_rate(state);
}
BENCHMARK(BM_DecodeStep4s)
    ->ArgNames({"dense", "snr"})
    ->Args({0, 25})
    ->Args({1, 25})
    ->Args({1, 20})
    ->Args({1, 17})
    ->Unit(benchmark::kMillisecond);

void BM_UplinkCorrelate4s(benchmark::State& state) {
  const auto y = matched_filter(window(true, 25));
  for (auto _ : state) benchmark::DoNotOptimize(uplink_correlate(y));
  set_rate(state);
}
BENCHMARK(BM_UplinkCorrelate4s)->Unit(benchmark::kMillisecond);

void BM_UplinkSync4s(benchmark::State& state) {
  const auto x = window(true, 25);
  for (auto _ : state) benchmark::DoNotOptimize(uplink_sync(x));
  set_rate(state);
}
BENCHMARK(BM_UplinkSync4s)->Unit(benchmark::kMillisecond);

void BM_DecodeSpan4sDense(benchmark::State& state) {
  const auto x = window(true, 25);
  for (auto _ : state) benchmark::DoNotOptimize(decode_span(x));
  set_rate(state);
}
BENCHMARK(BM_DecodeSpan4sDense)->Unit(benchmark::kMillisecond);

}  // namespace
