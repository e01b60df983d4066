// The automatic gain's block peak scan (largest |I| or |Q| of a 262,144-sample block) beside VOLK's
// volk_32f_index_max_32u over the same 524,288 floats. VOLK finds the largest signed value, one compare per float,
// which bounds what a scan of the absolute values can cost.

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <volk/volk.h>

#include "engine/auto_gain.h"

namespace {

constexpr std::size_t kSamples = 262144;

struct Block {
  Block() : data(static_cast<orvek::sdr::Iq*>(volk_malloc(kSamples * sizeof(orvek::sdr::Iq), volk_get_alignment()))) {
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 0.2f);
    for (std::size_t i = 0; i < kSamples; ++i) data[i] = {d(rng), d(rng)};
  }
  ~Block() { volk_free(data); }
  orvek::sdr::Iq* data;
};

void BM_block_peak_262144(benchmark::State& state) {
  Block b;
  for (auto _ : state) {
    float peak = orvek::engine::block_peak(std::span<const orvek::sdr::Iq>(b.data, kSamples));
    benchmark::DoNotOptimize(peak);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_block_peak_262144);

void BM_volk_32f_index_max_32u_524288(benchmark::State& state) {
  Block b;
  const auto* floats = reinterpret_cast<const float*>(b.data);
  for (auto _ : state) {
    std::uint32_t index = 0;
    volk_32f_index_max_32u(&index, floats, 2 * kSamples);
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_volk_32f_index_max_32u_524288);

}  // namespace
