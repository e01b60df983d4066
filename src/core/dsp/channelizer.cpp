#include "core/dsp/channelizer.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "base/invariant.h"

namespace orvek::dsp {
namespace {

constexpr float kTwoPiF = 6.2831855f;
constexpr float kPiF = 3.1415927f;
constexpr double kPhaseToAngle = 3.4061215800865545e-19;  // 2*pi / 2^64
constexpr std::uint64_t kRun = 64;                        // samples between exact oscillator refreshes
constexpr std::int64_t kHalfWindow = 127;
// Rates beyond this are no receiver's and would overflow the whole-number rate.
constexpr double kMaxRate = 1e12;
// Input is processed in pieces of this many samples (aligned to absolute indices) so that the mixed samples
// are still in cache when stage 1 reads them.
constexpr std::uint64_t kChunk = 4096;
// Largest table of exact refresh values kept per channel: 2^10 entries, 16 KiB.
constexpr unsigned kMaxRefreshTableBits = 10;

void exact_oscillator(std::uint64_t phase, double& c, double& s) {
  const double theta = static_cast<double>(static_cast<std::int64_t>(phase)) * kPhaseToAngle;
  c = std::cos(theta);
  s = std::sin(theta);
}

// The exact value at a refresh, from the table when the channel has one (the same libm values, computed once).
void refresh_value(const Channelizer& ch, std::uint64_t phase, double& c, double& s) {
  if (ch.refresh_table.empty()) return exact_oscillator(phase, c, s);
  const std::size_t q = ch.refresh_shift >= 64 ? 0 : static_cast<std::size_t>(phase >> ch.refresh_shift);
  c = ch.refresh_table[2 * q];
  s = ch.refresh_table[2 * q + 1];
}

void refresh(Channelizer& ch) { refresh_value(ch, ch.phase, ch.osc_cos, ch.osc_sin); }

// Serial mixing of up to one run: the reference form of the oscillator.
std::size_t mix_run_serial(Channelizer& ch, const float* in, float* out, std::size_t left) {
  if (ch.run_counter == 0) refresh(ch);
  const std::size_t len = std::min<std::size_t>(left, kRun - ch.run_counter);
  double oc = ch.osc_cos, os = ch.osc_sin;
  const double sc = ch.step_cos, ss = ch.step_sin;
  for (std::size_t k = 0; k < len; ++k) {
    const float orr = static_cast<float>(oc), oi = static_cast<float>(os);
    const float xr = in[2 * k], xi = in[2 * k + 1];
    out[2 * k] = xr * orr - xi * oi;
    out[2 * k + 1] = xr * oi + xi * orr;
    const double nc = oc * sc - os * ss;
    const double ns = oc * ss + os * sc;
    oc = nc;
    os = ns;
  }
  ch.osc_cos = oc;
  ch.osc_sin = os;
  ch.run_counter = (ch.run_counter + len) % kRun;
  ch.phase += static_cast<std::uint64_t>(len) * ch.step;
  return len;
}

// Exact start values of g consecutive runs beginning at the current phase.
void run_starts(const Channelizer& ch, std::size_t g, double* c, double* s) {
  std::uint64_t p = ch.phase;
  for (std::size_t r = 0; r < g; ++r) {
    refresh_value(ch, p, c[r], s[r]);
    p += kRun * ch.step;
  }
}

// Four steps (v[0..3], lanes across four runs) to four vectors of samples along each run, each value twice so
// that it meets a sample's real and imaginary part: run r gets v0 v0 v1 v1 | v2 v2 v3 v3 of its lane.
__attribute__((target("avx"), always_inline)) inline void along_runs(const __m128* v, __m256* out4) {
  const __m256 v02 = _mm256_insertf128_ps(_mm256_castps128_ps256(v[0]), v[2], 1);
  const __m256 v13 = _mm256_insertf128_ps(_mm256_castps128_ps256(v[1]), v[3], 1);
  const __m256 lo = _mm256_unpacklo_ps(v02, v13);  // runs 0, 1: steps 0, 1 | 2, 3
  const __m256 hi = _mm256_unpackhi_ps(v02, v13);  // runs 2, 3
  out4[0] = _mm256_unpacklo_ps(lo, lo);
  out4[1] = _mm256_unpackhi_ps(lo, lo);
  out4[2] = _mm256_unpacklo_ps(hi, hi);
  out4[3] = _mm256_unpackhi_ps(hi, hi);
}

// The runs between refreshes are independent, so G of them advance side by side in vector lanes: lane r is run
// r, and every lane performs exactly the serial recurrence and the serial f32 product, so the samples are
// identical to mix_run_serial's. in/out point at the first sample of the first run (interleaved floats).
template <int G>
__attribute__((target("avx"))) void mix_runs_avx(const float* in, float* out, const double* c0, const double* s0,
                                                 double sc, double ss, double* end_c, double* end_s) {
  static_assert(G % 4 == 0 && kRun % 4 == 0);
  constexpr int NG = G / 4;
  constexpr std::size_t kRunFloats = 2 * kRun;
  __m256d R[NG], I[NG];
  for (int g = 0; g < NG; ++g) {
    R[g] = _mm256_loadu_pd(c0 + 4 * g);
    I[g] = _mm256_loadu_pd(s0 + 4 * g);
  }
  const __m256d vsc = _mm256_set1_pd(sc), vss = _mm256_set1_pd(ss);
  // The next group's input, a line per run and step of four: its G short runs read side by side are too many
  // streams for the hardware prefetcher, and a block read by every channel in turn comes from the shared
  // cache, not L2 (the mix took twice its in-cache time in a whole replay). A prefetch past the input's end
  // is harmless.
  const char* ahead = reinterpret_cast<const char*>(in + G * kRunFloats);
  constexpr std::size_t kGroupBytes = G * kRunFloats * sizeof(float);
  constexpr std::size_t kLinesPerStep = kGroupBytes / 64 / (kRun / 4);
  static_assert(kLinesPerStep * 64 * (kRun / 4) == kGroupBytes);
  // Four steps of four runs at a time: the oscillator's f32 values are turned from lanes across runs into
  // samples along each run (along_runs), so that the signal is read and written whole, four samples per vector.
  for (std::size_t k = 0; k < kRun; k += 4) {
    for (std::size_t l = 0; l < kLinesPerStep; ++l)
      _mm_prefetch(ahead + ((k / 4) * kLinesPerStep + l) * 64, _MM_HINT_T0);
    for (int g = 0; g < NG; ++g) {
      __m128 c[4], s[4];
      for (int j = 0; j < 4; ++j) {
        c[j] = _mm256_cvtpd_ps(R[g]);
        s[j] = _mm256_cvtpd_ps(I[g]);
        const __m256d nR = _mm256_sub_pd(_mm256_mul_pd(R[g], vsc), _mm256_mul_pd(I[g], vss));
        const __m256d nI = _mm256_add_pd(_mm256_mul_pd(R[g], vss), _mm256_mul_pd(I[g], vsc));
        R[g] = nR;
        I[g] = nI;
      }
      __m256 cd[4], sd[4];
      along_runs(c, cd);
      along_runs(s, sd);
      // (xr, xi) * (c, c) and (xi, xr) * (s, s), then subtract in the real lane and add in the imaginary one:
      // the serial xr*c - xi*s and xr*s + xi*c, the same products and sums (addition commutes exactly).
      for (int r = 0; r < 4; ++r) {
        const std::size_t at = (4 * g + r) * kRunFloats + 2 * k;
        const __m256 x = _mm256_loadu_ps(in + at);
        const __m256 xc = _mm256_mul_ps(x, cd[r]);
        const __m256 xs = _mm256_mul_ps(_mm256_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1)), sd[r]);
        _mm256_storeu_ps(out + at, _mm256_addsub_ps(xc, xs));
      }
    }
  }
  alignas(32) double tc[4], ts[4];
  _mm256_store_pd(tc, R[NG - 1]);
  _mm256_store_pd(ts, I[NG - 1]);
  *end_c = tc[3];
  *end_s = ts[3];
}

template <int G>
__attribute__((target("sse2"))) void mix_runs_sse2(const float* in, float* out, const double* c0, const double* s0,
                                                 double sc, double ss, double* end_c, double* end_s) {
  static_assert(G % 4 == 0);
  constexpr int NG = G / 4;
  __m128d R[NG][2], I[NG][2];
  for (int g = 0; g < NG; ++g)
    for (int h = 0; h < 2; ++h) {
      R[g][h] = _mm_loadu_pd(c0 + 4 * g + 2 * h);
      I[g][h] = _mm_loadu_pd(s0 + 4 * g + 2 * h);
    }
  const __m128d vsc = _mm_set1_pd(sc), vss = _mm_set1_pd(ss);
  constexpr std::size_t kRunFloats = 2 * kRun;
  for (std::size_t k = 0; k < kRun; ++k) {
    for (int g = 0; g < NG; ++g) {
      const __m128 orr = _mm_movelh_ps(_mm_cvtpd_ps(R[g][0]), _mm_cvtpd_ps(R[g][1]));
      const __m128 oi = _mm_movelh_ps(_mm_cvtpd_ps(I[g][0]), _mm_cvtpd_ps(I[g][1]));
      const float* p = in + (4 * g) * kRunFloats + 2 * k;
      const __m128 x01 = _mm_castpd_ps(
          _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(p)), reinterpret_cast<const double*>(p + kRunFloats)));
      const __m128 x23 = _mm_castpd_ps(_mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(p + 2 * kRunFloats)),
                                                    reinterpret_cast<const double*>(p + 3 * kRunFloats)));
      const __m128 xr = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 xi = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, orr), _mm_mul_ps(xi, oi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(xr, oi), _mm_mul_ps(xi, orr));
      const __m128 lo = _mm_unpacklo_ps(re, im);
      const __m128 hi = _mm_unpackhi_ps(re, im);
      float* q = out + (4 * g) * kRunFloats + 2 * k;
      _mm_storel_pi(reinterpret_cast<__m64*>(q), lo);
      _mm_storeh_pi(reinterpret_cast<__m64*>(q + kRunFloats), lo);
      _mm_storel_pi(reinterpret_cast<__m64*>(q + 2 * kRunFloats), hi);
      _mm_storeh_pi(reinterpret_cast<__m64*>(q + 3 * kRunFloats), hi);
      for (int h = 0; h < 2; ++h) {
        const __m128d nR = _mm_sub_pd(_mm_mul_pd(R[g][h], vsc), _mm_mul_pd(I[g][h], vss));
        const __m128d nI = _mm_add_pd(_mm_mul_pd(R[g][h], vss), _mm_mul_pd(I[g][h], vsc));
        R[g][h] = nR;
        I[g][h] = nI;
      }
    }
  }
  alignas(16) double tc[2], ts[2];
  _mm_store_pd(tc, R[NG - 1][1]);
  _mm_store_pd(ts, I[NG - 1][1]);
  *end_c = tc[1];
  *end_s = ts[1];
}

// Mixes n input samples and appends them to the mixed buffer.
void mix(Channelizer& ch, const float* in, std::size_t n) {
  const std::size_t at = ch.mixed.size();
  ch.mixed.resize(at + 2 * n);
  float* out = ch.mixed.data() + at;
  std::size_t i = 0;
  while (i < n) {
    if (ch.run_counter == 0 && ch.kernel != KernelId::portable) {
      const bool avx = ch.kernel == KernelId::avx || ch.kernel == KernelId::avx2_fma;
      const std::size_t g = avx ? 16 : 8;
      const std::size_t batch = g * kRun;
      if (n - i >= batch) {
        double ec, es;
        std::array<double, 16> c0, s0;
        run_starts(ch, g, c0.data(), s0.data());
        if (avx)
          mix_runs_avx<16>(in + 2 * i, out + 2 * i, c0.data(), s0.data(), ch.step_cos, ch.step_sin, &ec, &es);
        else
          mix_runs_sse2<8>(in + 2 * i, out + 2 * i, c0.data(), s0.data(), ch.step_cos, ch.step_sin, &ec, &es);
        ch.osc_cos = ec;
        ch.osc_sin = es;
        ch.phase += static_cast<std::uint64_t>(batch) * ch.step;
        i += batch;
        continue;
      }
    }
    i += mix_run_serial(ch, in + 2 * i, out + 2 * i, n - i);
  }
  ch.mixed_total += n;
}

// Stage 1 over every window that is now complete, into ch.stage1_scratch (interleaved).
void stage1(Channelizer& ch) {
  const std::uint64_t b = ch.pre_decimation;
  ch.stage1_scratch.clear();
  if (ch.mixed_total < kStage1Taps - kHalfWindow) return;
  const std::uint64_t last = (ch.mixed_total - (kHalfWindow + 1)) / b;  // c*B + 127 <= total - 1
  if (ch.next_stage1 > last) return;
  const std::size_t count = last + 1 - ch.next_stage1;
  ch.stage1_scratch.resize(2 * count);
  std::size_t done = 0;
  // Windows that begin before the stream's first sample read zeros there.
  while (done < count && static_cast<std::int64_t>((ch.next_stage1 + done) * b) - kHalfWindow < 0) {
    const auto v = channel_fir_at(ch.kernel, ch.mixed, ch.mixed_base, ch.mixed_total, ch.tap_pairs,
                                  static_cast<std::int64_t>((ch.next_stage1 + done) * b) - kHalfWindow);
    ch.stage1_scratch[2 * done] = v.real();
    ch.stage1_scratch[2 * done + 1] = v.imag();
    ++done;
  }
  if (done < count) {
    const std::uint64_t start = (ch.next_stage1 + done) * b - kHalfWindow;
    if (start < ch.mixed_base) broken_invariant("channelizer: stage-1 window before the mixed buffer");
    ch.dot_scratch.resize(count - done);
    kernel_dot_strided(ch.kernel, ch.mixed.data() + 2 * (start - ch.mixed_base), 2 * b, ch.tap_pairs,
                       ch.dot_scratch);
    for (std::size_t k = 0; k < count - done; ++k) {
      ch.stage1_scratch[2 * (done + k)] = ch.dot_scratch[k].real();
      ch.stage1_scratch[2 * (done + k) + 1] = ch.dot_scratch[k].imag();
    }
  }
  ch.next_stage1 += count;
}

void trim_mixed(Channelizer& ch) {
  const std::int64_t s = std::max<std::int64_t>(
      static_cast<std::int64_t>(ch.next_stage1 * ch.pre_decimation) - kHalfWindow, 0);
  const auto su = static_cast<std::uint64_t>(s);
  if (su > ch.mixed_base) {
    const std::uint64_t drop = std::min<std::uint64_t>(su - ch.mixed_base, ch.mixed.size() / 2);
    ch.mixed.erase(ch.mixed.begin(), ch.mixed.begin() + static_cast<std::ptrdiff_t>(2 * drop));
    ch.mixed_base += drop;
  }
}

// Stage 2: appends the outputs to dst.
void resample_into(Channelizer& ch, std::span<const float> stage1, std::vector<std::complex<float>>& dst) {
  ch.stage2.insert(ch.stage2.end(), stage1.begin(), stage1.end());
  ch.stage2_total += stage1.size() / 2;
  const auto L = static_cast<std::int64_t>(ch.interpolation);
  const auto M = static_cast<std::int64_t>(ch.decimation);
  const auto total = static_cast<std::int64_t>(ch.stage2_total);
  const auto base = static_cast<std::int64_t>(ch.stage2_base);
  std::int64_t d = ch.next_output;
  // Outputs are computed branch by branch, so that each branch's taps serve several windows at once; every
  // output is still its own dot product, written to its own place.
  // d = l*L + h, advanced by M without dividing.
  const std::int64_t step_l = M / L, step_h = M % L;
  auto advance = [&](std::int64_t& l, std::int64_t& h) {
    l += step_l;
    h += step_h;
    if (h >= L) {
      h -= L;
      ++l;
    }
  };
  const std::int64_t l0 = d / L, h0 = d % L;
  std::size_t count = 0;
  {
    std::int64_t l = l0, h = h0;
    for (; l < total; advance(l, h)) ++count;
  }
  if (count > 0) {
    auto& offsets = ch.branch_offsets;
    offsets.assign(ch.interpolation + 1, 0);
    {
      std::int64_t l = l0, h = h0;
      for (std::size_t q = 0; q < count; ++q, advance(l, h)) ++offsets[static_cast<std::size_t>(h) + 1];
    }
    for (std::size_t h = 0; h < ch.interpolation; ++h) offsets[h + 1] += offsets[h];
    ch.window_scratch.resize(count);
    ch.slot_scratch.resize(count);
    auto& fill = ch.branch_fill;  // next free place per branch
    fill.assign(offsets.begin(), offsets.end());
    std::int64_t l = l0, h = h0;
    for (std::size_t q = 0; q < count; ++q, advance(l, h)) {
      const auto& branch = ch.branches[static_cast<std::size_t>(h)];
      const std::int64_t first = l - static_cast<std::int64_t>(branch.size() / 2) + 1;
      if (first < base) broken_invariant("channelizer: stage-2 window before the stage-2 buffer");
      const std::uint32_t slot = fill[static_cast<std::size_t>(h)]++;
      ch.window_scratch[slot] = ch.stage2.data() + 2 * (first - base);
      ch.slot_scratch[q] = slot;
    }
    d += static_cast<std::int64_t>(count) * M;
    ch.dot_scratch.resize(count);
    for (std::size_t h = 0; h < ch.interpolation; ++h) {
      const std::size_t lo = offsets[h], hi = offsets[h + 1];
      if (lo == hi) continue;
      kernel_dot_gather(ch.kernel, std::span<const float* const>(ch.window_scratch).subspan(lo, hi - lo),
                        ch.branches[h], std::span(ch.dot_scratch).subspan(lo, hi - lo));
    }
    const std::size_t at = dst.size();
    dst.resize(at + count);
    for (std::size_t q = 0; q < count; ++q) dst[at + q] = ch.dot_scratch[ch.slot_scratch[q]];
  }
  ch.next_output = d;
  const auto n = static_cast<std::int64_t>(16 * ch.interpolation * ch.decimation);
  const std::int64_t t = std::max<std::int64_t>((d - n) / L, 0);
  if (t > base) {
    const std::int64_t drop = std::min<std::int64_t>(t - base, static_cast<std::int64_t>(ch.stage2.size() / 2));
    ch.stage2.erase(ch.stage2.begin(), ch.stage2.begin() + 2 * drop);
    ch.stage2_base += static_cast<std::uint64_t>(drop);
  }
}

std::string rate_text(float rate) { return fmt::format("{}", rate); }

}  // namespace

const char* to_string(ChannelizerError::Code code) {
  switch (code) {
    case ChannelizerError::Code::invalid_rate: return "invalid_rate";
    case ChannelizerError::Code::invalid_offset: return "invalid_offset";
    case ChannelizerError::Code::unsupported_rate: return "unsupported_rate";
  }
  return "?";
}

std::uint64_t decode_interval_for_rate(double rate) {
  const double v = std::round(2.0 * rate / 262144.0);
  return v >= 1.0 ? static_cast<std::uint64_t>(v) : 1;
}

void trim_channel_output(ChannelOutput& out) {
  if (out.buffer.size() <= kOutputKeepLimit) return;
  const std::size_t d = (out.buffer.size() & ~std::size_t{7}) - kDecodeWindow;
  out.buffer.erase(out.buffer.begin(), out.buffer.begin() + static_cast<std::ptrdiff_t>(d));
  out.buffer_offset += d / 4;
}

std::expected<Channelizer, ChannelizerError> build_channelizer(float offset_hz, float rate) {
  return build_channelizer(offset_hz, rate, best_kernel());
}

std::expected<Channelizer, ChannelizerError> build_channelizer(float offset_hz, float rate, KernelId kernel) {
  using Code = ChannelizerError::Code;
  if (!std::isfinite(rate) || rate < 1.0f || rate > kMaxRate)
    return std::unexpected(ChannelizerError{Code::invalid_rate, fmt::format("サンプルレート {} は不正です", rate_text(rate))});
  if (!std::isfinite(offset_hz))
    return std::unexpected(ChannelizerError{Code::invalid_offset, "チャンネルの周波数オフセットが不正です"});

  const double rate_d = rate;
  // Pre-decimation: the largest power of two that keeps at least 57600 S/s and divides the whole-number rate.
  const double q = std::max(std::floor(rate_d / 57600.0), 0.0);
  const std::int64_t whole = std::llround(rate_d);
  std::uint64_t b = 1;
  while (static_cast<double>(2 * b) <= q && whole % static_cast<std::int64_t>(2 * b) == 0) b *= 2;

  const std::int64_t c = std::llround(rate_d / static_cast<double>(b));
  const std::uint64_t g = c == 0 ? 38400 : std::gcd(static_cast<std::uint64_t>(std::llabs(c)), std::uint64_t{38400});
  const std::uint64_t L = 38400 / g;
  const std::uint64_t M = static_cast<std::uint64_t>(c) / g;
  if (L * M > kMaxInterpDecimProduct)
    return std::unexpected(ChannelizerError{
        Code::unsupported_rate,
        fmt::format("サンプルレート {} は扱えません（38400 との比 {}/{} のフィルタが大きすぎます）", rate_text(rate), L, M)});

  Channelizer ch;
  ch.kernel = kernel;
  ch.pre_decimation = b;
  ch.interpolation = L;
  ch.decimation = M;

  // Stage 1: windowed sinc with a 7 kHz cutoff, all in f32, normalised to unit sum.
  ch.taps.resize(kStage1Taps);
  const float cut1 = 7000.0f / rate;
  for (std::size_t k = 0; k < kStage1Taps; ++k) {
    const float x = static_cast<float>(static_cast<int>(k) - 127);
    const float h = std::fabs(x) < 1e-8f ? 2.0f * 7000.0f / rate : std::sin(kTwoPiF * cut1 * x) / (kPiF * x);
    const float w = 0.54f - 0.46f * std::cos(kTwoPiF * static_cast<float>(k) / 254.0f);
    ch.taps[k] = w * h;
  }
  float sum1 = 0.0f;
  for (float t : ch.taps) sum1 += t;
  const float inv1 = 1.0f / sum1;
  for (float& t : ch.taps) t *= inv1;
  ch.tap_pairs.resize(2 * kStage1Taps);
  for (std::size_t k = 0; k < kStage1Taps; ++k) ch.tap_pairs[2 * k] = ch.tap_pairs[2 * k + 1] = ch.taps[k];

  // Stage 2 prototype: cutoff 17280 Hz on the upsampled grid, taps summing to L.
  const std::uint64_t n = 16 * L * M;
  ch.prototype.resize(n + 1);
  const auto fc = static_cast<float>(17280.0 / (rate_d / static_cast<double>(b) * static_cast<double>(L)));
  const float half = static_cast<float>(n / 2);
  for (std::uint64_t j = 0; j <= n; ++j) {
    const float x = static_cast<float>(j) - half;
    const float h = std::fabs(x) < 1e-8f ? 2.0f * fc : std::sin(kTwoPiF * fc * x) / (kPiF * x);
    const float w = 0.54f - 0.46f * std::cos(kTwoPiF * static_cast<float>(j) / static_cast<float>(n));
    ch.prototype[j] = w * h;
  }
  float sum2 = 0.0f;
  for (float t : ch.prototype) sum2 += t;
  const float scale2 = static_cast<float>(L) / sum2;
  for (float& t : ch.prototype) t *= scale2;

  ch.branches.resize(L);
  for (std::uint64_t k = 0; k < L; ++k) {
    auto& br = ch.branches[k];
    const std::uint64_t taps = (n - k) / L + 1;
    br.reserve(2 * taps);
    for (std::uint64_t j = k + (taps - 1) * L;; j -= L) {
      br.push_back(ch.prototype[j]);
      br.push_back(ch.prototype[j]);
      if (j == k) break;
    }
  }

  // Oscillator: turns the channel down by offset_hz; the 64-bit phase keeps the frequency exact forever.
  double frac = std::fmod(-static_cast<double>(offset_hz) / rate_d, 1.0);
  if (frac < 0.0) frac += 1.0;
  const double scaled = frac * 18446744073709551616.0;
  ch.step = scaled >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  const double step_angle = static_cast<double>(ch.step) * kPhaseToAngle;
  ch.step_cos = std::cos(step_angle);
  ch.step_sin = std::sin(step_angle);

  // Refreshes happen at phases r * S, S = 64 * step (mod 2^64): multiples of 2^t, t = trailing zeros of S,
  // which repeat after 2^(64 - t) refreshes. Channel plans on a round grid at power-of-two rates repeat after a
  // few hundred; their exact values are then computed once here instead of once per 64 samples.
  const std::uint64_t span = kRun * ch.step;
  const unsigned shift = span == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(span));
  if (64 - shift <= kMaxRefreshTableBits) {
    const std::size_t count = std::size_t{1} << (64 - shift);
    ch.refresh_shift = shift;
    ch.refresh_table.resize(2 * count);
    for (std::size_t q = 0; q < count; ++q)
      exact_oscillator(shift >= 64 ? 0 : static_cast<std::uint64_t>(q) << shift, ch.refresh_table[2 * q],
                       ch.refresh_table[2 * q + 1]);
  }

  ch.next_output = static_cast<std::int64_t>(n);
  ch.output_rate = static_cast<float>(rate_d / static_cast<double>(b) * static_cast<double>(L) / static_cast<double>(M));
  ch.mixed.reserve(2 * (kChunk + kStage1Taps + b));
  return ch;
}

void channelizer_feed(Channelizer& ch, ChannelOutput& out, std::span<const std::complex<float>> samples) {
  const auto* in = reinterpret_cast<const float*>(samples.data());
  std::size_t i = 0;
  const std::size_t before = out.buffer.size();
  while (i < samples.size()) {
    // Pieces end on absolute multiples of kChunk, so the vector mixer sees whole groups of runs.
    const std::size_t len =
        std::min<std::size_t>(samples.size() - i, kChunk - static_cast<std::size_t>(ch.mixed_total % kChunk));
    mix(ch, in + 2 * i, len);
    i += len;
    stage1(ch);
    trim_mixed(ch);
    resample_into(ch, ch.stage1_scratch, out.buffer);
  }
  out.output_total += out.buffer.size() - before;
}

void channelizer_mix(Channelizer& ch, std::span<const std::complex<float>> samples) {
  mix(ch, reinterpret_cast<const float*>(samples.data()), samples.size());
}

std::complex<float> channel_fir_at(KernelId kernel, std::span<const float> mixed, std::uint64_t mixed_base,
                                   std::uint64_t mixed_total, std::span<const float> tap_pairs, std::int64_t start) {
  const auto n = static_cast<std::int64_t>(kStage1Taps);
  const auto base = static_cast<std::int64_t>(mixed_base);
  const auto total = static_cast<std::int64_t>(mixed_total);
  if (start >= 0 && start + n <= total) {
    if (start < base || 2 * (start - base + n) > static_cast<std::int64_t>(mixed.size()))
      broken_invariant("channelizer: stage-1 window outside the mixed buffer");
    return kernel_dot(kernel, mixed.subspan(static_cast<std::size_t>(2 * (start - base)), 2 * kStage1Taps), tap_pairs);
  }
  std::array<float, 2 * kStage1Taps> window{};
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t abs = start + i;
    if (abs < 0 || abs >= total) continue;
    if (abs < base || 2 * (abs - base) + 1 >= static_cast<std::int64_t>(mixed.size()))
      broken_invariant("channelizer: stage-1 window outside the mixed buffer");
    window[static_cast<std::size_t>(2 * i)] = mixed[static_cast<std::size_t>(2 * (abs - base))];
    window[static_cast<std::size_t>(2 * i + 1)] = mixed[static_cast<std::size_t>(2 * (abs - base) + 1)];
  }
  return kernel_dot(kernel, window, tap_pairs);
}

void channelizer_drain(Channelizer& ch, ChannelOutput& out) {
  const std::uint64_t b = ch.pre_decimation;
  std::vector<float> list;
  for (; ch.next_stage1 < ch.mixed_total / b; ++ch.next_stage1) {
    const auto v = channel_fir_at(ch.kernel, ch.mixed, ch.mixed_base, ch.mixed_total, ch.tap_pairs,
                                  static_cast<std::int64_t>(ch.next_stage1 * b) - kHalfWindow);
    list.push_back(v.real());
    list.push_back(v.imag());
  }
  const std::size_t before = out.buffer.size();
  resample_into(ch, list, out.buffer);
  out.output_total += out.buffer.size() - before;
}

}  // namespace orvek::dsp
