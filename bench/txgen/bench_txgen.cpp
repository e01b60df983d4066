// The test-signal generator's wideband road (what `txgen --out x.cu8` runs) on the sample plan, beside the exact
// per-sample synthesis it replaced, which the channel basebands still use. The counter "x_realtime" is seconds
// of signal per second of work on one core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/build_paths.h"
#include "base/read_file.h"
#include "txgen/render.h"

namespace {

using namespace orvek::txgen;

Plan sample_plan() {
  auto text =
      orvek::read_text_file(std::string(orvek::build_paths::source_dir) + "/tools/txgen/plans/sample-plan.toml");
  return *parse_plan(*text);
}

std::vector<ChannelTx> channels_of(const Plan& plan, double seconds) {
  std::vector<ChannelTx> channels;
  for (std::size_t i = 0; i < plan.channels.size(); ++i)
    channels.push_back(build_channel(plan.channels[i], seconds, plan.seed * 1000003u + i));
  return channels;
}

void BM_WidebandSamplePlan(benchmark::State& state) {
  const Plan plan = sample_plan();
  const double seconds = static_cast<double>(state.range(0));
  const std::vector<ChannelTx> channels = channels_of(plan, seconds);
  const double scale = cu8_scale(plan, channels);
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    render_wideband(plan, channels, seconds, [&](std::span<const Sample> chunk) {
      quantize_cu8(chunk, scale, bytes);
      benchmark::DoNotOptimize(bytes.data());
    });
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WidebandSamplePlan)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exact synthesis: every sample's pulse sum and mixing from the pulse table, Box-Muller noise.
void BM_WidebandSamplePlanExact(benchmark::State& state) {
  const Plan plan = sample_plan();
  const double seconds = static_cast<double>(state.range(0));
  const std::vector<ChannelTx> channels = channels_of(plan, seconds);
  const double scale = cu8_scale(plan, channels);
  const auto total = static_cast<std::uint64_t>(seconds * plan.sample_rate);
  std::vector<Sample> chunk;
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    Noise noise(plan.seed);
    for (std::uint64_t first = 0; first < total; first += 1 << 16) {
      chunk.assign(std::min<std::uint64_t>(1 << 16, total - first), Sample{});
      for (const ChannelTx& ch : channels) ch.synth->add_to(plan.sample_rate, first, ch.plan->offset_hz, chunk);
      noise.add(chunk, noise_variance(plan.sample_rate, *plan.snr_db));
      quantize_cu8(chunk, scale, bytes);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WidebandSamplePlanExact)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
