// The decode thread's spectrum step on one 262,144-sample block (256 transforms of 1024 points, window, power
// sums, bins, noise floor and the carrier readings of four channels), beside a bare loop of the same 256
// fftwf_execute_dft calls on the same data with a plan made with the same flags. Goal: within 1.3× of the bare
// loop. Measured pinned, interleaved, CPU time: bench/ratio.py build/release/bench/engine/spectrum_bench
// BM_SpectrumStep_262144=BM_BareFftwLoop_256x1024 --key cpu_time.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <mutex>
#include <random>
#include <vector>

#include "audio_dsp/fft_plan.h"
#include "engine/spectrum.h"

namespace {

using namespace orvek::engine;

constexpr std::size_t kBlock = 262'144;

std::vector<std::complex<float>> noisy_block() {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<std::complex<float>> x(kBlock);
  for (auto& v : x) v = {n(rng), n(rng)};
  return x;
}

void BM_SpectrumStep_262144(benchmark::State& state) {
  const auto block = noisy_block();
  SpectrumAnalyzer analyzer;
  EngineEventSender events(16);
  auto rx = events.subscribe();
  bool flags[8] = {};
  const std::vector<SpectrumChannel> chs{{157'875'000, &flags[0], &flags[1]},
                                         {158'125'000, &flags[2], &flags[3]},
                                         {158'250'000, &flags[4], &flags[5]},
                                         {158'375'000, &flags[6], &flags[7]}};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    spectrum_step(analyzer, block, 158'000'000, 2'048'000.0, chs, ++seq, "bench", events);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_SpectrumStep_262144)->Unit(benchmark::kMicrosecond);

void BM_BareFftwLoop_256x1024(benchmark::State& state) {
  const auto data = noisy_block();
  auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kBlock));
  auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kSpectrumBins));
  fftwf_plan plan;
  {
    std::lock_guard lock(orvek::audio_dsp::fftw_planner_mutex());
    plan = fftwf_plan_dft_1d(static_cast<int>(kSpectrumBins), in, out, FFTW_FORWARD, FFTW_MEASURE);
  }
  std::copy(data.begin(), data.end(), reinterpret_cast<std::complex<float>*>(in));
  for (auto _ : state) {
    for (std::size_t s = 0; s < kBlock / kSpectrumBins; ++s) fftwf_execute_dft(plan, in + s * kSpectrumBins, out);
    benchmark::DoNotOptimize(out[0][0]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  std::lock_guard lock(orvek::audio_dsp::fftw_planner_mutex());
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_BareFftwLoop_256x1024)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The per-block part alone: one segment, so the bins, the floor, the carriers and the row dominate.
void BM_SpectrumStep_1024(benchmark::State& state) {
  const auto block = noisy_block();
  SpectrumAnalyzer analyzer;
  EngineEventSender events(16);
  auto rx = events.subscribe();
  bool flags[2] = {};
  const std::vector<SpectrumChannel> chs{{158'125'000, &flags[0], &flags[1]}};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    spectrum_step(analyzer, std::span(block).first(1024), 158'000'000, 2'048'000.0, chs, ++seq, "bench", events);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_SpectrumStep_1024)->Unit(benchmark::kMicrosecond);

}  // namespace
