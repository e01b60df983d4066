#include "engine/spectrum.h"

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

#include "audio_dsp/fft_plan.h"
#include "base/sorting.h"

namespace orvek::engine {

namespace {

constexpr std::size_t kHalf = kSpectrumBins / 2;

// The waterfall need not be bit-identical across machines (unlike the voice goldens), so the plan may use SIMD.
// It is not measured: measuring took 60-90 ms before a session's first block, while the measured plan saves
// about 0.1 us per transform (some 15 ms a minute of air at 2,048,000 S/s).
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;

fftwf_plan as_plan(void* p) { return static_cast<fftwf_plan>(p); }

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer(bool vector_kernels)
    : avx2_(vector_kernels && __builtin_cpu_supports("avx2")) {
  for (std::size_t i = 0; i < kSpectrumBins; ++i) {
    const float arg = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(kSpectrumBins);
    window_[i] = 0.5f - 0.5f * std::cos(arg);
    window2_[2 * i] = window2_[2 * i + 1] = window_[i];
  }
  auto* in = reinterpret_cast<fftwf_complex*>(work_.data());
  auto* out = reinterpret_cast<fftwf_complex*>(out_.data());
  std::lock_guard lock(audio_dsp::fftw_planner_mutex());
  plan_ = fftwf_plan_dft_1d(static_cast<int>(kSpectrumBins), in, out, FFTW_FORWARD, kPlanFlags);
}

SpectrumAnalyzer::~SpectrumAnalyzer() {
  std::lock_guard lock(audio_dsp::fftw_planner_mutex());
  fftwf_destroy_plan(as_plan(plan_));
}

namespace {

// Window and power sums, the same arithmetic on every path: each part times its coefficient in f32; per bin
// re² + im² in f32, added to the f64 sum.
void window_segment(const float* x, std::size_t have, const float* w2, float* out) {
  for (std::size_t i = 0; i < 2 * have; ++i) out[i] = x[i] * w2[i];
  std::fill(out + 2 * have, out + 2 * kSpectrumBins, 0.0f);
}

// The sums are kept in groups of 8 bins in the order (0 1 4 5 2 3 6 7), the order in which the vector path
// pairs its squares without a further shuffle; acc_index gives a bin's place.
constexpr std::size_t acc_index(std::size_t k) {
  constexpr std::size_t kPlace[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  return (k & ~std::size_t{7}) | kPlace[k & 7];
}

void add_powers(const float* z, double* acc) {
  for (std::size_t k = 0; k < kSpectrumBins; ++k) {
    const float re = z[2 * k], im = z[2 * k + 1];
    const float p = re * re + im * im;
    acc[acc_index(k)] += static_cast<double>(p);
  }
}

__attribute__((target("avx2"))) void window_segment_avx2(const float* x, std::size_t have, const float* w2,
                                                         float* out) {
  const std::size_t n = 2 * have, whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8)
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w2 + i)));
  for (std::size_t i = whole; i < n; ++i) out[i] = x[i] * w2[i];
  std::fill(out + n, out + 2 * kSpectrumBins, 0.0f);
}

__attribute__((target("avx2"))) void add_powers_avx2(const float* z, double* acc) {
  for (std::size_t k = 0; k < kSpectrumBins; k += 8) {
    const __m256 a = _mm256_load_ps(z + 2 * k), b = _mm256_load_ps(z + 2 * k + 8);
    // re² + im² of bins k … k + 7, as (0 1 4 5 | 2 3 6 7).
    const __m256 p = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
    _mm256_store_pd(acc + k, _mm256_add_pd(_mm256_load_pd(acc + k), _mm256_cvtps_pd(_mm256_castps256_ps128(p))));
    _mm256_store_pd(acc + k + 4,
                    _mm256_add_pd(_mm256_load_pd(acc + k + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1))));
  }
}

// The same two loops in 512-bit registers: half the instructions, and the sums' conversion to f64 in one step
// of eight, where the AVX2 loop spends most of its time on shuffles. The same operations on the same values, so
// the same bits.
__attribute__((target("avx512f"))) void window_segment_avx512(const float* x, std::size_t have, const float* w2,
                                                             float* out) {
  const std::size_t n = 2 * have, whole = n / 16 * 16;
  for (std::size_t i = 0; i < whole; i += 16)
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(w2 + i)));
  for (std::size_t i = whole; i < n; ++i) out[i] = x[i] * w2[i];
  std::fill(out + n, out + 2 * kSpectrumBins, 0.0f);
}

__attribute__((target("avx512f"))) void add_powers_avx512(const float* z, double* acc) {
  for (std::size_t k = 0; k < kSpectrumBins; k += 8) {
    const __m256 a = _mm256_load_ps(z + 2 * k), b = _mm256_load_ps(z + 2 * k + 8);
    const __m256 p = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
    // The masked form of the conversion (all lanes): the plain one trips GCC 12's uninitialised-value warning.
    _mm512_storeu_pd(acc + k, _mm512_add_pd(_mm512_loadu_pd(acc + k), _mm512_maskz_cvtps_pd(0xff, p)));
  }
}

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") != 0;
  return yes;
}

}  // namespace

void SpectrumAnalyzer::compute(std::span<const std::complex<float>> block) {
  const std::size_t m = std::max(block.size(), kSpectrumBins) / kSpectrumBins;
  acc_.fill(0.0);
  float* w = reinterpret_cast<float*>(work_.data());
  for (std::size_t s = 0; s < m; ++s) {
    const std::size_t first = s * kSpectrumBins;
    const std::size_t have = std::min(kSpectrumBins, block.size() - std::min(block.size(), first));
    const float* x = reinterpret_cast<const float*>(block.data() + std::min(block.size(), first));
    if (avx2_ && have_avx512()) {
      window_segment_avx512(x, have, window2_.data(), w);
    } else if (avx2_) {
      window_segment_avx2(x, have, window2_.data(), w);
    } else {
      window_segment(x, have, window2_.data(), w);
    }
    // The next segment is fetched while this one is transformed: the block comes from the shared cache (the
    // reader wrote it blocks ago), and one 8 KB segment at a time is too short for the hardware prefetcher.
    if (first + 2 * kSpectrumBins <= block.size()) {
      const auto* next = reinterpret_cast<const char*>(block.data() + first + kSpectrumBins);
      for (std::size_t b = 0; b < kSpectrumBins * sizeof(std::complex<float>); b += 64) __builtin_prefetch(next + b);
    }
    fftwf_execute(as_plan(plan_));
    const float* z = reinterpret_cast<const float*>(out_.data());
    if (avx2_ && have_avx512()) {
      add_powers_avx512(z, acc_.data());
    } else if (avx2_) {
      add_powers_avx2(z, acc_.data());
    } else {
      add_powers(z, acc_.data());
    }
  }
  bins_.resize(kSpectrumBins);
  const double md = static_cast<double>(m);
  for (std::size_t i = 0; i < kSpectrumBins; ++i) {
    const double mean = acc_[acc_index((i + kHalf) % kSpectrumBins)] / md;
    bins_[i] = 10.0f * static_cast<float>(std::log10(std::max(mean, 1e-12)));
  }
  std::copy(bins_.begin(), bins_.end(), sorted_.begin());
  std::nth_element(sorted_.begin(), sorted_.begin() + kNoiseFloorIndex, sorted_.end(),
                   [](float a, float b) { return total_order_less(a, b); });
  noise_floor_ = sorted_[kNoiseFloorIndex];
}

CarrierBand carrier_band(std::uint64_t freq_hz, std::uint64_t center_hz, double sample_rate) {
  const double binw = sample_rate / static_cast<double>(kSpectrumBins);
  const double half = std::max(std::round(kCarrierHalfBandHz / binw), 0.0);
  const double c = (static_cast<double>(freq_hz) - static_cast<double>(center_hz)) / binw + kHalf;
  const double lo = std::round(c - half), hi = std::round(c + half);
  // Outside any whole bin (or not a number): a band the spectrum does not cover.
  constexpr double kFar = 1e12;
  if (!(lo > -kFar && lo < kFar && hi > -kFar && hi < kFar)) return {-1, static_cast<std::int64_t>(kSpectrumBins)};
  return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
}

CarrierReading read_carrier(std::span<const float> bins, float noise_floor, std::uint64_t freq_hz,
                            std::uint64_t center_hz, double sample_rate) {
  const CarrierBand band = carrier_band(freq_hz, center_hz, sample_rate);
  if (band.lo < 0 || band.hi >= static_cast<std::int64_t>(bins.size())) return {true, true};
  double sum = 0.0;
  for (std::int64_t k = band.lo; k <= band.hi; ++k)
    sum += std::pow(10.0, static_cast<double>(bins[static_cast<std::size_t>(k)]) / 10.0);
  const auto count = static_cast<double>(band.hi - band.lo + 1);  // at least 1: half is never negative
  const auto level = static_cast<float>(10.0 * std::log10(sum / count));
  return {true, level - noise_floor >= kCarrierMarginDb};
}

std::uint32_t span_hz_of(double sample_rate) {
  if (!(sample_rate > 0.0)) return 0;
  if (sample_rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(sample_rate);
}

void spectrum_step(SpectrumAnalyzer& analyzer, std::span<const std::complex<float>> block, std::uint64_t center_hz,
                   double sample_rate, std::span<const SpectrumChannel> channels, std::uint64_t block_seq,
                   const std::string& radio_id, EngineEventSender& events) {
  analyzer.compute(block);
  spectrum_publish(analyzer, center_hz, sample_rate, channels, block_seq, radio_id, events);
}

void spectrum_publish(SpectrumAnalyzer& analyzer, std::uint64_t center_hz, double sample_rate,
                      std::span<const SpectrumChannel> channels, std::uint64_t block_seq, const std::string& radio_id,
                      EngineEventSender& events) {
  for (const SpectrumChannel& ch : channels) {
    const CarrierReading r =
        read_carrier(analyzer.bins(), analyzer.noise_floor(), ch.freq_hz, center_hz, sample_rate);
    if (r.measured && ch.carrier_measured) *ch.carrier_measured = true;
    if (r.present && ch.carrier_present) *ch.carrier_present = true;
  }
  WaterfallEvent row;
  row.radio_id = radio_id;
  row.seq = block_seq;
  row.center_hz = center_hz;
  row.span_hz = span_hz_of(sample_rate);
  row.bins = analyzer.take_bins();
  (void)events.send(EngineEvent{std::move(row)});
}

}  // namespace orvek::engine
