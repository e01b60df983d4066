// One 4 s down-channel window (153600 samples at 38400 S/s) of mixed traffic (link chains, voice, a reference
// burst) decoded end to end with slot rescue, as the engine does for every channel each decode interval.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "core/tavel/decode.h"
#include "txgen/render.h"

namespace {

using namespace orvek;

struct Window {
  txgen::ChannelTx tx;
  std::vector<tavel::Sample> x;
};

Window make_window(double snr_db, double drift_ppm) {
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
  txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], 4.0, 21);
  auto x = txgen::render_baseband(plan, tx, 4.0);
  x.resize(153600);
  return {std::move(tx), std::move(x)};
}

std::vector<tavel::Sample> window(double snr_db, double drift_ppm) { return make_window(snr_db, drift_ppm).x; }

// Share of the sent data slots (wholly inside the window) not returned with exactly their bits.
double slot_error_rate(const Window& w, const std::vector<tavel::DecodedBurst>& bursts) {
  std::size_t sent = 0, exact = 0;
  for (const auto& s : w.tx.slots) {
    if (s.slot.kind != txgen::SlotKind::data || 4 * s.position + 16 + 1536 + 64 >= w.x.size()) continue;
    ++sent;
    for (const auto& b : bursts)
      if (b.position == s.position && b.bits.size() == 336 &&
          std::equal(b.bits.begin(), b.bits.end(), s.slot.bits.begin())) {
        ++exact;
        break;
      }
  }
  return sent ? 1.0 - static_cast<double>(exact) / static_cast<double>(sent) : 0.0;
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

// The slot error rate against Es/N0 (dB), plain chain and full decoder, as counters of one decode each.
void BM_SlotErrorRate(benchmark::State& state) {
  const Window w = make_window(static_cast<double>(state.range(0)), 0.0);
  double plain = 0.0, full = 0.0;
  for (auto _ : state) {
    plain = slot_error_rate(w, tavel::decode_span(w.x));
    full = slot_error_rate(w, tavel::decode_span_mlse(w.x, true, 2, 0, tavel::SlotPhaseHint{}).bursts);
  }
  state.counters["ser_plain"] = plain;
  state.counters["ser_full"] = full;
}
BENCHMARK(BM_SlotErrorRate)->DenseRange(6, 20, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
