// One 4 s down-channel window (153600 samples at 38400 S/s) of mixed traffic (link chains, voice, a reference
// burst) decoded end to end with slot rescue, as the engine does for every channel each decode interval.

#include <benchmark/benchmark.h>

#include "core/tavel/decode.h"
#include "txgen/render.h"

namespace {

using namespace orvek;

std::vector<tavel::Sample> window(double snr_db, double drift_ppm) {
  txgen::Plan plan;
  plan.seed = 21;
  plan.snr_db = snr_db;
  txgen::ChannelPlan ch;
  ch.id = "d";
  ch.start_units = 200;
  ch.impairments.drift_ppm = drift_ppm;
  using K = txgen::SlotItem::Kind;
  ch.slots = {txgen::SlotItem{K::link}, txgen::SlotItem{K::link}, txgen::SlotItem{K::voice},
              txgen::SlotItem{K::voice}, txgen::SlotItem{K::link}, txgen::SlotItem{K::reference, 2}};
  plan.channels.push_back(ch);
  const txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], 4.0, 21);
  auto x = txgen::render_baseband(plan, tx, 4.0);
  x.resize(153600);
  return x;
}

// Arguments: Es/N0 in dB, clock drift in ppm.
void BM_DecodeSpanMlse4s(benchmark::State& state) {
  const auto x = window(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)));
  tavel::SlotPhaseHint hint;
  for (auto _ : state) benchmark::DoNotOptimize(tavel::decode_span_mlse(x, true, 2, 0, hint));
  // One 4 s window per iteration: the channels one core can follow in real time.
  state.counters["channels_per_core"] = benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeSpanMlse4s)
    ->Args({15, 0})
    ->Args({12, 0})
    ->Args({9, 0})
    ->Args({20, 100})
    ->Unit(benchmark::kMillisecond);

void BM_DecodeSpanPlain4s(benchmark::State& state) {
  const auto x = window(static_cast<double>(state.range(0)), 0.0);
  for (auto _ : state) benchmark::DoNotOptimize(tavel::decode_span(x));
  state.counters["channels_per_core"] = benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeSpanPlain4s)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
