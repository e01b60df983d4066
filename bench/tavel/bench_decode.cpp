// Downlink decoding of one 4 s window (153600 samples at 38400 S/s) and of single slots.

#include <benchmark/benchmark.h>

#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/decode.h"
#include "core/tavel/demod/framesync.h"
#include "core/tavel/test_support/slot_signal.h"

namespace {

using namespace orvek::tavel;

// Fixed seeds (5 for payloads, 7 for the modulated signal) make every benchmark here see the same
// slots, with only the SNR varying. The final resize pins the length to 153600 samples, whatever
// the modulator produced.
std::vector<Sample> window(double snr_db) {
  const auto slots = testing::link_chain(testing::random_payloads(99, 5));
  std::vector<std::vector<std::uint8_t>> syms;
  for (const auto& s : slots) syms.push_back(testing::slot_symbols(s));
  auto x = testing::modulate_slots(syms, 50, snr_db, 7);
  x.resize(153600);
  return x;
}

void BM_DecodeSpan4s(benchmark::State& state) {
  const auto x = window(static_cast<double>(state.range(0)));
  // The counter set below divides 4 s of signal by the time per iteration: a decode taking 20 ms
  // would report 4 / 0.020 = 200 channels.
  for (auto _ : state) benchmark::DoNotOptimize(decode_span(x));
  // One 4 s window per iteration: channels one core can follow in real time.
  state.counters["channels_per_core"] =
      benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeSpan4s)->Arg(30)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_Demodulate4s(benchmark::State& state) {
  // Filtering happens before the loop, so the time is the demodulator's alone.
  const auto y = matched_filter(window(30));
  for (auto _ : state) benchmark::DoNotOptimize(demodulate(8, y, 0));
}
BENCHMARK(BM_Demodulate4s)->Unit(benchmark::kMillisecond);

void BM_MatchedFilter4s(benchmark::State& state) {
  const auto x = window(30);
  // The output is allocated once and reused, which keeps allocation of the result out of the
  // measured filter time.
  std::vector<Sample> y(x.size());
  for (auto _ : state) {
    matched_filter(x, y);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_MatchedFilter4s)->Unit(benchmark::kMillisecond);

void BM_DemodulateBlock(benchmark::State& state) {
  const auto y = matched_filter(window(30));
  for (auto _ : state) benchmark::DoNotOptimize(demodulate_block(8, y, 242, 0.25f));
}
BENCHMARK(BM_DemodulateBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
