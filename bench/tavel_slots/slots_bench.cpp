// One 4 s down-channel window (153600 samples at 38400 S/s) of mixed traffic (link chains, voice, a reference
// burst) decoded end to end with slot rescue, as the engine does for every channel each decode interval.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <span>

#include "core/tavel/decode.h"
#include "txgen/render.h"

namespace {

using namespace orvek;

struct Window {
  txgen::ChannelTx tx;
  std::vector<tavel::Sample> x;
};

Window make_recording(double snr_db, double drift_ppm, double seconds) {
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
  txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], seconds, 21);
  auto x = txgen::render_baseband(plan, tx, seconds);
  x.resize(static_cast<std::size_t>(seconds * 38400.0));
  return {std::move(tx), std::move(x)};
}

Window make_window(double snr_db, double drift_ppm) { return make_recording(snr_db, drift_ppm, 4.0); }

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
  for (auto _ : state) benchmark::DoNotOptimize(tavel::decode_span_mlse(x, tavel::kFullRescue, 0, hint));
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
    full = slot_error_rate(w, tavel::decode_span_mlse(w.x, tavel::kFullRescue, 0, tavel::SlotPhaseHint{}).bursts);
  }
  state.counters["ser_plain"] = plain;
  state.counters["ser_full"] = full;
}
BENCHMARK(BM_SlotErrorRate)->DenseRange(6, 20, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// A two-minute recording at 12 dB decoded window by window (4 s, back to back): no well-synchronised usable
// slot where nothing was sent, and no code word whose bits differ from the sent ones.
void BM_Recording120s(benchmark::State& state) {
  const Window w = make_recording(12.0, 0.0, 120.0);
  std::map<std::uint64_t, const txgen::PlacedSlot*> sent;
  for (const auto& s : w.tx.slots) sent[s.position] = &s;
  std::size_t reported = 0, false_slots = 0, wrong_verified = 0, exact = 0;
  for (auto _ : state) {
    reported = false_slots = wrong_verified = exact = 0;
    for (std::size_t first = 0; first + 153600 <= w.x.size(); first += 153600) {
      const auto block = std::span<const tavel::Sample>(w.x).subspan(first, 153600);
      for (const auto& b : tavel::decode_span_mlse(block, tavel::kFullRescue, 0, tavel::SlotPhaseHint{}).bursts) {
        const std::uint64_t pos = b.position + first / 4;
        auto it = sent.lower_bound(pos > 3 ? pos - 3 : 0);
        if (it != sent.end() && it->first > pos + 3) it = sent.end();
        if (it == sent.end()) {
          false_slots += b.burst_class == tavel::kBurstUsable && b.midamble >= 0.75f;
          continue;
        }
        ++reported;
        const auto& bits = it->second->slot.bits;
        const bool same = b.bits.size() == 336 && std::equal(b.bits.begin(), b.bits.end(), bits.begin());
        exact += same;
        wrong_verified += b.code_ok && !same;
      }
    }
  }
  state.counters["reported"] = static_cast<double>(reported);
  state.counters["exact"] = static_cast<double>(exact);
  state.counters["false_slots"] = static_cast<double>(false_slots);
  state.counters["wrong_verified"] = static_cast<double>(wrong_verified);
}
BENCHMARK(BM_Recording120s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
