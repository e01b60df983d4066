// Cost of one channel at 2.048 MS/s input (mix, 255-tap FIR decimating by 32, polyphase 3/5 to 38400 S/s):
// our kernels against liquid-dsp and VOLK doing the same job with the same taps, plus the core's measured
// multiply-add peak, from which the arithmetic bound follows. bench/dsp/compare.py runs the set with
// interleaved repetitions and prints medians and ratios.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <immintrin.h>
#include <liquid/liquid.h>
#include <volk/volk.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "core/dsp/channelizer.h"

namespace {

using Cf = std::complex<float>;
using namespace orvek::dsp;

constexpr float kRate = 2048000.0f;
constexpr float kOffset = 312500.0f;
constexpr float kOffGridOffset = 312345.67f;
// 10 ms of input; a multiple of B*M = 160 so that liquid's block resampler takes whole blocks.
constexpr std::size_t kBlock = 20480;

const std::vector<Cf>& input_block() {
  static const std::vector<Cf> v = [] {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<Cf> x(kBlock);
    for (auto& s : x) s = {g(rng), g(rng)};
    return x;
  }();
  return v;
}

const Channelizer& plan() {
  static const Channelizer ch = *build_channelizer(kOffset, kRate, KernelId::portable);
  return ch;
}

void report(benchmark::State& state) {
  const double samples = static_cast<double>(state.iterations()) * kBlock;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // One core follows a channel in real time while it processes 2.048 M samples per second of it.
  state.counters["channels_per_core"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
}

void BM_Channelizer(benchmark::State& state, KernelId kernel, float offset) {
  auto ch = *build_channelizer(offset, kRate, kernel);
  ChannelOutput out;
  const auto& in = input_block();
  for (auto _ : state) {
    out.buffer.clear();
    channelizer_feed(ch, out, in);
    benchmark::DoNotOptimize(out.buffer.data());
  }
  report(state);
}

// liquid's complex type is C's float _Complex, laid out as std::complex<float>.
liquid_float_complex* lc(std::vector<Cf>& v) { return reinterpret_cast<liquid_float_complex*>(v.data()); }

// liquid-dsp: NCO mix-down, firdecim with the same 255 taps, rresamp 3/5 with the same prototype (liquid takes
// 2*P*m taps: the first 240 of our 241, the same 80 per branch).
void BM_Liquid(benchmark::State& state) {
  const auto& p = plan();
  std::vector<float> h1(p.taps.begin(), p.taps.end());
  auto* nco = nco_crcf_create(LIQUID_NCO);
  nco_crcf_set_frequency(nco, static_cast<float>(2.0 * std::numbers::pi * kOffset / kRate));
  auto* dec = firdecim_crcf_create(32, h1.data(), static_cast<unsigned>(h1.size()));
  std::vector<float> h2(p.prototype.begin(), p.prototype.begin() + 2 * 3 * 40);
  auto* rs = rresamp_crcf_create(3, 5, 40, h2.data());
  const auto& in = input_block();
  std::vector<Cf> x(in), mixed(kBlock), s1(kBlock / 32), out(kBlock / 32 / 5 * 3);
  for (auto _ : state) {
    nco_crcf_mix_block_down(nco, lc(x), lc(mixed), kBlock);
    firdecim_crcf_execute_block(dec, lc(mixed), kBlock / 32, lc(s1));
    rresamp_crcf_execute_block(rs, lc(s1), kBlock / 32 / 5, lc(out));
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
  rresamp_crcf_destroy(rs);
  firdecim_crcf_destroy(dec);
  nco_crcf_destroy(nco);
}

// VOLK: its rotator for the mix, then volk_32fc_32f_dot_prod_32fc for every stage-1 and stage-2 output over the
// same taps and windows as ours.
void BM_Volk(benchmark::State& state) {
  const auto& p = plan();
  const std::size_t B = 32, L = 3, M = 5, n = 16 * L * M;
  // VOLK 2.5's unaligned AVX2 dot product still loads the taps with aligned loads: keep them on VOLK's alignment.
  auto aligned = [](const float* src, std::size_t n, std::size_t stride) {
    auto* dst = static_cast<float*>(volk_malloc(n * sizeof(float), volk_get_alignment()));
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i * stride];
    return std::unique_ptr<float, void (*)(void*)>(dst, volk_free);
  };
  const auto taps = aligned(p.taps.data(), 255, 1);
  std::vector<std::unique_ptr<float, void (*)(void*)>> branches;
  std::vector<std::size_t> branch_len;
  for (std::size_t k = 0; k < L; ++k) {
    branch_len.push_back(p.branches[k].size() / 2);
    branches.push_back(aligned(p.branches[k].data(), branch_len.back(), 2));
  }
  const auto& in = input_block();
  std::vector<Cf> mixed(254 + kBlock);  // 254 samples of history, then the block
  std::vector<Cf> s2(n / L + 1 + kBlock / B);
  std::vector<Cf> out(kBlock);
  const double w = -2.0 * std::numbers::pi * kOffset / kRate;
  const Cf inc(static_cast<float>(std::cos(w)), static_cast<float>(std::sin(w)));
  Cf phase(1.0f, 0.0f);
  std::size_t s2_len = n / L;  // history of the resampler
  std::size_t d = n;           // position on the upsampled grid, relative to s2[0]
  for (auto _ : state) {
    volk_32fc_s32fc_x2_rotator_32fc_u(mixed.data() + 254, in.data(), inc, &phase, kBlock);
    for (std::size_t c = 0; c < kBlock / B; ++c) {
      Cf r;
      // Same work as ours; only the window delay differs.
      volk_32fc_32f_dot_prod_32fc_u(&r, mixed.data() + c * B + B - 1, taps.get(), 255);
      s2[s2_len++] = r;
    }
    std::copy(mixed.end() - 254, mixed.end(), mixed.begin());
    std::size_t q = 0;
    while (d / L < s2_len) {
      const std::size_t len = branch_len[d % L];
      volk_32fc_32f_dot_prod_32fc_u(&out[q++], s2.data() + d / L + 1 - len, branches[d % L].get(),
                                    static_cast<unsigned>(len));
      d += M;
    }
    const std::size_t keep = n / L;  // the history the next outputs need
    const std::size_t drop = d / L - keep;
    std::copy(s2.begin() + static_cast<std::ptrdiff_t>(drop), s2.begin() + static_cast<std::ptrdiff_t>(s2_len),
              s2.begin());
    s2_len -= drop;
    d -= drop * L;
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}

// Multiply-adds per input sample of this job: the f32 complex product of the mix (4), stage 1 (510 floats per
// B inputs) and stage 2 (branch floats per output, L/(B*M) outputs per input); f64: the rotation's 4 products.
double f32_macs_per_sample() {
  const auto& p = plan();
  double branch_floats = 0;
  for (const auto& br : p.branches) branch_floats += static_cast<double>(br.size());
  branch_floats /= static_cast<double>(p.branches.size());
  const double B = static_cast<double>(p.pre_decimation);
  return 4.0 + 510.0 / B + branch_floats * static_cast<double>(p.interpolation) /
                               (B * static_cast<double>(p.decimation));
}
constexpr double kF64MacsPerSample = 4.0;

// Peak multiply-add rate of one core: 12 independent accumulator chains, enough to fill both FMA pipes.
__attribute__((target("avx2,fma"))) double fma_peak_loop(std::size_t rounds) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-4f);
  for (std::size_t r = 0; r < rounds; ++r)
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  float s = 0;
  alignas(32) float t[8];
  for (int i = 0; i < 12; ++i) {
    _mm256_store_ps(t, acc[i]);
    s += t[0];
  }
  return s;
}

// The same without FMA (AVX: a multiply and an add per multiply-add).
__attribute__((target("avx"))) double avx_peak_loop(std::size_t rounds) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-4f);
  for (std::size_t r = 0; r < rounds; ++r)
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_add_ps(_mm256_mul_ps(acc[i], a), b);
  float s = 0;
  alignas(32) float t[8];
  for (int i = 0; i < 12; ++i) {
    _mm256_store_ps(t, acc[i]);
    s += t[0];
  }
  return s;
}

template <double (*Loop)(std::size_t)>
void BM_PeakMultiplyAdd(benchmark::State& state) {
  constexpr std::size_t kRounds = 100000;
  for (auto _ : state) {
    std::size_t rounds = kRounds;
    benchmark::DoNotOptimize(rounds);  // keeps the call from being hoisted out of the loop
    benchmark::DoNotOptimize(Loop(rounds));
  }
  const double macs = static_cast<double>(state.iterations()) * kRounds * 12 * 8;
  state.counters["f32_macs_per_ns"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsRate);
  // Bound = f32 work / f32 peak + f64 work / f64 peak (half the lanes). Counters are divided by time, so the
  // bound is reported through an inverted rate: (f32/peak + f64/(peak/2)) = (f32 + 2*f64) / peak.
  state.counters["bound_ns_per_sample"] =
      benchmark::Counter(macs / (f32_macs_per_sample() + 2 * kF64MacsPerSample) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["f32_macs_per_sample"] = f32_macs_per_sample();
}

bool have(const char* feature) {
  __builtin_cpu_init();
  return std::string_view(feature) == "avx2,fma" ? __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                                 : __builtin_cpu_supports("avx");
}

const bool registered = [] {
  // 312500 Hz lies on a 6.25 kHz grid: its refresh phases repeat, and the exact values come from a table. An
  // offset off any grid (a receiver tuned to an odd centre) computes sin and cos at every refresh.
  for (float offset : {kOffset, kOffGridOffset})
    for (KernelId k : available_kernels())
      benchmark::RegisterBenchmark(
          fmt::format("BM_Channelizer/kernel:{}/offset:{}", to_string(k), offset).c_str(), BM_Channelizer, k, offset);
  benchmark::RegisterBenchmark("BM_Liquid/firdecim+rresamp", BM_Liquid);
  benchmark::RegisterBenchmark("BM_Volk/rotator+dot_prod", BM_Volk);
  if (have("avx2,fma")) benchmark::RegisterBenchmark("BM_Peak/avx2_fma", BM_PeakMultiplyAdd<fma_peak_loop>);
  if (have("avx")) benchmark::RegisterBenchmark("BM_Peak/avx_mul_add", BM_PeakMultiplyAdd<avx_peak_loop>);
  return true;
}();

}  // namespace
