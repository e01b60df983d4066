// One slot through the linear equaliser, and the pieces of it a decoder can ask for separately.

#include <benchmark/benchmark.h>

#include "core/tavel/equalizer/equalize.h"
#include "core/tavel/slots/slot_candidates.h"
#include "core/tavel/test_support/equalize_fixture.h"

namespace {

using namespace orvek::tavel;

void BM_EqualizeSlot(benchmark::State& state) {
  const auto slot = testing::make_slot(1, static_cast<double>(state.range(0)));
  // The slot is built once, outside the timing. The counter is one slot over the time per
  // iteration: 500 us would give 2000 slots per second, enough for 2000 / 25 = 80 channels.
  for (auto _ : state) benchmark::DoNotOptimize(equalize_slot(slot.samples, 8, testing::kLead, 0.0f));
  // Slots per second one core sustains; a channel carries 25.
  state.counters["slots_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EqualizeSlot)->Arg(30)->Arg(12)->Unit(benchmark::kMicrosecond);

void BM_TrainShortEqualizer(benchmark::State& state) {
  const auto slot = testing::make_slot(1, 30.0);
  // The grid is taken at the slot's known start, so the loop times training alone, with no search
  // for timing.
  const auto grid = testing::grid_at(slot.samples, slot.start);
  for (auto _ : state)
    benchmark::DoNotOptimize(train_equalizer(grid, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks));
}
BENCHMARK(BM_TrainShortEqualizer)->Unit(benchmark::kMicrosecond);

void BM_HeldOutCount(benchmark::State& state) {
  const auto slot = testing::make_slot(1, 30.0);
  // A complete equalisation supplies the points the count works on; it runs once, before the loop,
  // and must succeed because its result is dereferenced there.
  const auto eq = equalize_slot(slot.samples, 8, testing::kLead, 0.0f);
  for (auto _ : state)
    benchmark::DoNotOptimize(equalizer_candidate_count(eq->points, kEqualizerSpan, kShortTaps, kLoadingDelta));
}
BENCHMARK(BM_HeldOutCount)->Unit(benchmark::kMicrosecond);

}  // namespace
