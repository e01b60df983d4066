#include "core/tavel/demod/demod.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvek::tavel {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = kPi / 2.0f;
constexpr float kQuarterPi = kPi / 4.0f;
constexpr float kIdeal[4] = {kQuarterPi, 3.0f * kQuarterPi, -3.0f * kQuarterPi, -kQuarterPi};

inline float wrap(float a) { return std::atan2(std::sin(a), std::cos(a)); }

// Differential of two sampled symbols, b · conj(a), in f32.
inline Sample diff(Sample a, Sample b) {
  const float re = b.real() * a.real() + b.imag() * a.imag();
  const float im = b.imag() * a.real() - b.real() * a.imag();
  return {re, im};
}

// Index of the ideal phase nearest to delta by wrapped distance; the lower index wins ties, and a first
// distance that is not finite counts as +∞.
inline std::uint8_t nearest_by_wrapped_distance(float delta, float* best_distance) {
  float best = std::numeric_limits<float>::infinity();
  std::uint8_t idx = 0;
  for (std::uint8_t q = 0; q < 4; ++q) {
    float d = std::fabs(wrap(delta - kIdeal[q]));
    if (q == 0 && !std::isfinite(d)) d = std::numeric_limits<float>::infinity();
    if (d < best) {
      best = d;
      idx = q;
    }
  }
  if (best_distance) *best_distance = best;
  return idx;
}

inline std::uint8_t quadrant_of(double re, double im) {
  if (re > 0) return im > 0 ? 0 : 3;
  return im > 0 ? 1 : 2;
}

// Fourth-power term of one differential in f64: (z/|z|)^4; (1, 0) for z = 0. Returns false for NaN power.
inline bool fourth_power_term(Sample z, double& tr, double& ti) {
  const double re = z.real(), im = z.imag();
  const double p = re * re + im * im;
  if (std::isnan(p)) return false;
  if (p > 0) {
    const double ur = (re * re - im * im) / p;
    const double ui = (2.0 * re * im) / p;
    tr = ur * ur - ui * ui;
    ti = 2.0 * ur * ui;
  } else {
    tr = 1.0;
    ti = 0.0;
  }
  return true;
}

double timing_metric(std::span<const Sample> s) {
  const std::size_t k = s.size();
  if (k < 2) return 0.0;
  double sr = 0.0, si = 0.0;
  for (std::size_t j = 1; j < k; ++j) {
    double tr, ti;
    if (!fourth_power_term(diff(s[j - 1], s[j]), tr, ti)) return std::numeric_limits<double>::quiet_NaN();
    sr += tr;
    si += ti;
  }
  return std::hypot(sr, si) / static_cast<double>(k - 1);
}

float timing_score_f32(std::span<const Sample> s) {
  const std::size_t k = s.size();
  if (k < 2) return 0.0f;
  float sr = 0.0f, si = 0.0f;
  for (std::size_t j = 1; j < k; ++j) {
    const Sample z = diff(s[j - 1], s[j]);
    const float phi = std::atan2(z.imag(), z.real());
    sr += std::cos(4.0f * phi);
    si += std::sin(4.0f * phi);
  }
  const float n = static_cast<float>(k - 1);
  return std::hypot(sr / n, si / n);
}


// Every timing candidate at once. At 8 samples per symbol the 32 candidates 0, 0.25, ... 7.75 of symbol m
// interpolate between the 9 samples 8m + 16 .. 8m + 24 with the fractions 0, 0.25, 0.5, 0.75, so one pass over
// the symbols serves all 32 candidates, each in its own vector lane. Every lane computes exactly what the
// per-candidate code computes, in the same order (element-wise arithmetic, no reassociation, no fused
// multiply-adds), so the results are the same bit for bit.
constexpr std::size_t kLanes = 32;

// The positions (first + k)·8 + 16 + τ are exact in f32 below 2^21 samples, so the sample index and fraction of
// each lane are known without evaluating them; beyond that (never within a decode window) the per-candidate
// code runs.
bool have_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

bool lanes_apply(std::uint32_t sps, std::size_t samples) {
  return have_avx2() && sps == 8 && samples < (std::size_t{1} << 21);
}

// One symbol at the 32 timings, real and imaginary parts apart.
struct alignas(32) LaneRow {
  float re[kLanes];
  float im[kLanes];
};

// f64 sums of the fourth-power terms, one per timing.
struct alignas(32) LaneSums {
  double re[kLanes] = {};
  double im[kLanes] = {};
};

// Symbol m at every timing; the caller guarantees that sample 8m + 24 exists.
__attribute__((target("avx2"))) void sample_lanes(const Sample* y, std::uint64_t m, LaneRow& row) {
  const float* a = reinterpret_cast<const float*>(y + 8 * m + 16);
  // Lanes 4q .. 4q + 3 take samples q and q + 1 with weights (1 − f, f), f = 0, 0.25, 0.5, 0.75.
  const __m256 f = _mm256_setr_ps(0.0f, 0.25f, 0.5f, 0.75f, 0.0f, 0.25f, 0.5f, 0.75f);
  const __m256 g = _mm256_sub_ps(_mm256_set1_ps(1.0f), f);
  for (int v = 0; v < 4; ++v) {
    const int q = 2 * v;
    const __m256 r0 = _mm256_set_m128(_mm_set1_ps(a[2 * q + 2]), _mm_set1_ps(a[2 * q]));
    const __m256 r1 = _mm256_set_m128(_mm_set1_ps(a[2 * q + 4]), _mm_set1_ps(a[2 * q + 2]));
    const __m256 i0 = _mm256_set_m128(_mm_set1_ps(a[2 * q + 3]), _mm_set1_ps(a[2 * q + 1]));
    const __m256 i1 = _mm256_set_m128(_mm_set1_ps(a[2 * q + 5]), _mm_set1_ps(a[2 * q + 3]));
    _mm256_store_ps(row.re + 8 * v, _mm256_add_ps(_mm256_mul_ps(g, r0), _mm256_mul_ps(f, r1)));
    _mm256_store_ps(row.im + 8 * v, _mm256_add_ps(_mm256_mul_ps(g, i0), _mm256_mul_ps(f, i1)));
  }
}

// d = cur · conj(prev) in f32 (as diff), and its fourth-power term (as fourth_power_term, with (1, 0) for a
// zero differential) added to the sums. A power that is not a number makes the lane's sum not a number, which
// every caller treats as the per-candidate code treats its early stop.
__attribute__((target("avx2"))) void add_lane_terms(const LaneRow& prev, const LaneRow& cur, LaneSums& sums,
                                                    float* d_re, float* d_im) {
  const __m256d two = _mm256_set1_pd(2.0), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  for (std::size_t v = 0; v < kLanes; v += 8) {
    const __m256 pr = _mm256_load_ps(prev.re + v), pi = _mm256_load_ps(prev.im + v);
    const __m256 cr = _mm256_load_ps(cur.re + v), ci = _mm256_load_ps(cur.im + v);
    const __m256 zr = _mm256_add_ps(_mm256_mul_ps(cr, pr), _mm256_mul_ps(ci, pi));
    const __m256 zi = _mm256_sub_ps(_mm256_mul_ps(ci, pr), _mm256_mul_ps(cr, pi));
    if (d_re) {
      _mm256_storeu_ps(d_re + v, zr);
      _mm256_storeu_ps(d_im + v, zi);
    }
    for (int h = 0; h < 2; ++h) {
      const __m256d re = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(zr, 1) : _mm256_castps256_ps128(zr));
      const __m256d im = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(zi, 1) : _mm256_castps256_ps128(zi));
      const __m256d rr = _mm256_mul_pd(re, re), ii = _mm256_mul_pd(im, im);
      const __m256d p = _mm256_add_pd(rr, ii);
      const __m256d ur = _mm256_div_pd(_mm256_sub_pd(rr, ii), p);
      const __m256d ui = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(two, re), im), p);
      __m256d tr = _mm256_sub_pd(_mm256_mul_pd(ur, ur), _mm256_mul_pd(ui, ui));
      __m256d ti = _mm256_mul_pd(_mm256_mul_pd(two, ur), ui);
      // p > 0 keeps the term; p == 0 gives (1, 0); a NaN p keeps the NaN term.
      const __m256d is_zero = _mm256_cmp_pd(p, zero, _CMP_EQ_OQ);
      tr = _mm256_blendv_pd(tr, one, is_zero);
      ti = _mm256_blendv_pd(ti, zero, is_zero);
      const std::size_t o = v + 4 * static_cast<std::size_t>(h);
      _mm256_store_pd(sums.re + o, _mm256_add_pd(_mm256_load_pd(sums.re + o), tr));
      _mm256_store_pd(sums.im + o, _mm256_add_pd(_mm256_load_pd(sums.im + o), ti));
    }
  }
}

// Whether symbol m can be sampled at every timing (position 8m + 23.75 below the last sample).
inline bool row_complete(std::uint64_t m, std::size_t samples) {
  return static_cast<float>(static_cast<std::int64_t>(8 * m)) + 23.75f < static_cast<float>(samples - 1);
}

// timing_metric of every candidate for the block first .. first + n − 1: the same sums, lane by lane.
void lane_metrics(std::span<const Sample> samples, std::uint64_t first, std::uint64_t n, double* metric) {
  LaneSums sums;
  LaneRow rows[2];
  std::uint64_t count = 0;  // symbols sampled at every timing
  while (count < n && row_complete(first + count, samples.size())) {
    LaneRow& cur = rows[count & 1];
    sample_lanes(samples.data(), first + count, cur);
    if (count > 0) add_lane_terms(rows[(count - 1) & 1], cur, sums, nullptr, nullptr);
    ++count;
  }
  if (count < n) {
    // The end of the samples: each timing goes on alone as far as it can be sampled.
    Sample buf[kSlotSymbols + 1];
    for (std::size_t t = 0; t < kLanes; ++t) {
      const float tau = 0.25f * static_cast<float>(t);
      const std::uint64_t from = count > 0 ? count - 1 : 0;
      const std::uint64_t want = std::min<std::uint64_t>(n - from, kSlotSymbols + 1);
      const std::size_t got = sample_symbols_into(samples, 8, tau, first + from,
                                                  std::span<Sample>(buf, static_cast<std::size_t>(want)));
      double sr = sums.re[t], si = sums.im[t];
      for (std::size_t j = 1; j < got; ++j) {
        double tr, ti;
        if (!fourth_power_term(diff(buf[j - 1], buf[j]), tr, ti)) {
          tr = ti = std::numeric_limits<double>::quiet_NaN();
        }
        sr += tr;
        si += ti;
      }
      const std::uint64_t k = from + got;
      metric[t] = k < 2 ? 0.0 : std::hypot(sr, si) / static_cast<double>(k - 1);
    }
    return;
  }
  for (std::size_t t = 0; t < kLanes; ++t)
    metric[t] = count < 2 ? 0.0 : std::hypot(sums.re[t], sums.im[t]) / static_cast<double>(count - 1);
}


// The matched filter's interior, 32 outputs (64 floats) at a time with the accumulators in registers; each
// output float sums its 65 products in tap order from zero, as the portable loop does. Returns the first float
// index left for that loop.
__attribute__((target("avx2"))) std::ptrdiff_t matched_filter_interior(const float* h, const float* xf, float* yf,
                                                                      std::ptrdiff_t from, std::ptrdiff_t to) {
  constexpr std::ptrdiff_t kBlock = 64;
  std::ptrdiff_t j0 = from;
  for (; j0 + kBlock <= to; j0 += kBlock) {
    __m256 acc[8];
    for (auto& a : acc) a = _mm256_setzero_ps();
    const float* src = xf + j0 - 64;
    for (std::ptrdiff_t k = 0; k < 65; ++k, src += 2) {
      const __m256 hk = _mm256_set1_ps(h[k]);
      for (int v = 0; v < 8; ++v) acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(hk, _mm256_loadu_ps(src + 8 * v)));
    }
    for (int v = 0; v < 8; ++v) _mm256_storeu_ps(yf + j0 + 8 * v, acc[v]);
  }
  return j0;
}
}  // namespace

std::vector<float> rrc_taps() {
  std::vector<float> h(kRrcTapCount);
  for (int k = -32; k <= 32; ++k) {
    const float t = static_cast<float>(k) / 8.0f;
    float v;
    if (std::fabs(t) < 1e-8f) {
      v = 1.0956337f;
    } else if (std::fabs(std::fabs(t) - 0.71428573f) < 1e-6f) {
      v = 0.2606034f;
    } else {
      const float e = kPi * t;
      const float a = 1.4f * t;
      v = (std::cos(1.35f * e) * 1.4f * t + std::sin(0.65f * e)) / ((1.0f - a * a) * e);
    }
    h[static_cast<std::size_t>(k + 32)] = v;
  }
  float energy = 0.0f;
  for (float v : h) energy += v * v;
  const float norm = std::sqrt(energy);
  for (float& v : h) v /= norm;
  return h;
}

void matched_filter(std::span<const Sample> x, std::span<Sample> y) {
  static const std::vector<float> h = rrc_taps();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(std::min(x.size(), y.size()));
  // Edges: only the taps that fall inside the input.
  auto edge = [&](std::ptrdiff_t i) {
    float re = 0.0f, im = 0.0f;
    const std::ptrdiff_t k0 = std::max<std::ptrdiff_t>(0, 32 - i);
    const std::ptrdiff_t k1 = std::min<std::ptrdiff_t>(64, static_cast<std::ptrdiff_t>(x.size()) - 1 - i + 32);
    for (std::ptrdiff_t k = k0; k <= k1; ++k) {
      const Sample v = x[static_cast<std::size_t>(i + k - 32)];
      re += h[static_cast<std::size_t>(k)] * v.real();
      im += h[static_cast<std::size_t>(k)] * v.imag();
    }
    y[static_cast<std::size_t>(i)] = {re, im};
  };
  const std::ptrdiff_t lo = std::min<std::ptrdiff_t>(32, n);
  const std::ptrdiff_t hi = std::max<std::ptrdiff_t>(lo, static_cast<std::ptrdiff_t>(x.size()) - 32);
  const std::ptrdiff_t mid_end = std::min(hi, n);
  for (std::ptrdiff_t i = 0; i < lo; ++i) edge(i);
  // Interior: the same tap order per output, computed for a run of outputs at once so the loop over outputs
  // vectorises (interleaved re/im is a plain real FIR with taps two floats apart).
  const float* xf = reinterpret_cast<const float*>(x.data());
  float* yf = reinterpret_cast<float*>(y.data());
  std::ptrdiff_t from = 2 * lo;
  if (have_avx2()) from = matched_filter_interior(h.data(), xf, yf, from, 2 * mid_end);
  constexpr std::ptrdiff_t kRun = 128;  // floats per run
  for (std::ptrdiff_t j0 = from; j0 < 2 * mid_end; j0 += kRun) {
    const std::ptrdiff_t len = std::min(kRun, 2 * mid_end - j0);
    float acc[kRun] = {};
    for (std::ptrdiff_t k = 0; k < 65; ++k) {
      const float hk = h[static_cast<std::size_t>(k)];
      const float* src = xf + j0 + 2 * (k - 32);
      for (std::ptrdiff_t j = 0; j < len; ++j) acc[j] += hk * src[j];
    }
    for (std::ptrdiff_t j = 0; j < len; ++j) yf[j0 + j] = acc[j];
  }
  for (std::ptrdiff_t i = std::max(mid_end, lo); i < n; ++i) edge(i);
}

std::vector<Sample> matched_filter(std::span<const Sample> x) {
  std::vector<Sample> y(x.size());
  matched_filter(x, y);
  return y;
}

std::size_t sample_symbols_into(std::span<const Sample> samples, std::uint32_t sps, float timing,
                                std::uint64_t first, std::span<Sample> out) {
  if (samples.empty()) return 0;
  const float last = static_cast<float>(samples.size() - 1);
  const float offset = timing + static_cast<float>(2 * sps);
  std::size_t k = 0;
  for (; k < out.size(); ++k) {
    // Signed conversions: the same values as the unsigned ones for every reachable index, and far cheaper
    // on the baseline target (no unsigned 64-bit convert, no rounding instruction behind floor).
    const float p = static_cast<float>(static_cast<std::int64_t>((first + k) * sps)) + offset;
    if (!(p < last) || p < 0.0f) break;  // also stops on a NaN timing
    const auto i = static_cast<std::size_t>(static_cast<std::int64_t>(p));  // floor, as p >= 0
    const float f = p - static_cast<float>(static_cast<std::int64_t>(i));
    // Plain float stores: building a std::complex on the stack and copying it stalls store forwarding.
    const float* a = reinterpret_cast<const float*>(samples.data() + i);
    float* o = reinterpret_cast<float*>(out.data() + k);
    o[0] = (1.0f - f) * a[0] + f * a[2];
    o[1] = (1.0f - f) * a[1] + f * a[3];
  }
  return k;
}

std::vector<Sample> sample_symbols(std::span<const Sample> samples, std::uint32_t sps, float timing,
                                   std::uint64_t first, std::uint64_t n) {
  const std::uint64_t cap = std::min<std::uint64_t>(n, samples.size() / std::max(sps, 1u) + 1);
  std::vector<Sample> out(static_cast<std::size_t>(cap));
  out.resize(sample_symbols_into(samples, sps, timing, first, out));
  return out;
}

float estimate_symbol_timing(std::span<const Sample> samples, std::uint32_t sps, std::uint64_t first,
                             std::uint64_t n) {
  struct Cand {
    float tau;
    double metric;
  };
  std::vector<Cand> cands;
  std::vector<Sample> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, samples.size() / std::max(sps, 1u) + 1)));
  auto sampled = [&](float tau) {
    return std::span<const Sample>(buf.data(), sample_symbols_into(samples, sps, tau, first, buf));
  };
  if (lanes_apply(sps, samples.size()) && n <= kSlotSymbols) {
    double metric[kLanes];
    lane_metrics(samples, first, n, metric);
    for (std::size_t t = 0; t < kLanes; ++t) cands.push_back({0.25f * static_cast<float>(t), metric[t]});
  } else {
    for (float tau = 0.0f; tau < static_cast<float>(sps); tau += 0.25f) {
      cands.push_back({tau, timing_metric(sampled(tau))});
    }
  }
  double best = -std::numeric_limits<double>::infinity();
  bool any = false;
  for (const Cand& c : cands) {
    if (!std::isnan(c.metric) && (!any || c.metric > best)) {
      best = c.metric;
      any = true;
    }
  }
  if (!any) return 0.0f;
  const double threshold = best - 1e-4;
  std::vector<float> kept;
  for (const Cand& c : cands)
    if (!std::isnan(c.metric) && c.metric >= threshold) kept.push_back(c.tau);
  if (kept.empty()) return 0.0f;
  if (kept.size() == 1) return kept[0];
  float best_score = -1.0f;
  float best_tau = kept[0];
  for (float tau : kept) {
    const float score = timing_score_f32(sampled(tau));
    if (score > best_score) {
      best_score = score;
      best_tau = tau;
    }
  }
  return best_tau;
}

namespace {

// The fast path's rotation and decisions, four symbols at a time: true with every symbol decided when every
// rotated point is finite and clear of both axes (max · t < min), as the scalar loop decides.
__attribute__((target("avx2"))) bool fast_decisions(const std::array<Sample, kSlotSymbols>& d, double sr,
                                                    double cr, double t, std::array<std::uint8_t, kSlotSymbols>& out) {
  const __m256d vsr = _mm256_set1_pd(sr), vcr = _mm256_set1_pd(cr), vt = _mm256_set1_pd(t);
  const __m256d sign = _mm256_set1_pd(-0.0), inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d zero = _mm256_setzero_pd();
  // Quadrant by (re > 0, im > 0) as bits 0 and 1: (0, 0) → 2, (1, 0) → 3, (0, 1) → 1, (1, 1) → 0.
  static constexpr std::uint8_t kQuadrant[4] = {2, 3, 1, 0};
  const float* z = reinterpret_cast<const float*>(d.data());
  __m256d all_ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  for (std::size_t k = 0; k < kSlotSymbols; k += 4) {
    // Four (re, im) pairs, split into four real and four imaginary parts.
    const __m256 v = _mm256_loadu_ps(z + 2 * k);
    const __m256 perm = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    const __m256d dr = _mm256_cvtps_pd(_mm256_castps256_ps128(perm));
    const __m256d di = _mm256_cvtps_pd(_mm256_extractf128_ps(perm, 1));
    const __m256d re = _mm256_add_pd(_mm256_mul_pd(vsr, di), _mm256_mul_pd(vcr, dr));
    const __m256d im = _mm256_sub_pd(_mm256_mul_pd(vcr, di), _mm256_mul_pd(vsr, dr));
    const __m256d are = _mm256_andnot_pd(sign, re), aim = _mm256_andnot_pd(sign, im);
    const __m256d finite = _mm256_and_pd(_mm256_cmp_pd(are, inf, _CMP_LT_OQ), _mm256_cmp_pd(aim, inf, _CMP_LT_OQ));
    const __m256d mx = _mm256_max_pd(are, aim), mn = _mm256_min_pd(are, aim);
    const __m256d clear = _mm256_cmp_pd(_mm256_mul_pd(mx, vt), mn, _CMP_LT_OQ);
    all_ok = _mm256_and_pd(all_ok, _mm256_and_pd(finite, clear));
    const int rp = _mm256_movemask_pd(_mm256_cmp_pd(re, zero, _CMP_GT_OQ));
    const int ip = _mm256_movemask_pd(_mm256_cmp_pd(im, zero, _CMP_GT_OQ));
    for (int l = 0; l < 4; ++l) out[k + static_cast<std::size_t>(l)] = kQuadrant[((rp >> l) & 1) | (((ip >> l) & 1) << 1)];
  }
  return _mm256_movemask_pd(all_ok) == 0xF;
}

// The slot's decisions from its 192 differentials and the f64 sum (x, y) of their fourth-power terms (not a
// number when a power was not a number, which rules the fast path out).
void decide_slot(const std::array<Sample, kSlotSymbols>& d, double x, double y,
                 std::array<std::uint8_t, kSlotSymbols>& out) {
  // Fast path: the f64 fourth-power sum decides every symbol without per-symbol trigonometry, as long as no
  // rotated point comes near an axis (where f32 and f64 decisions could differ).
  const double tol = 0.005389056 / (4.0 * std::sqrt(x * x + y * y)) + 1e-5;
  if (tol < 0.01 && !(x < 0 && std::fabs(y) <= 0.005389056)) {
    const double r = (std::atan2(y, x) - static_cast<double>(kPi)) / 4.0;
    const double t = std::tan(tol);
    const double sr = std::sin(r), cr = std::cos(r);
    if (have_avx2()) {
      if (fast_decisions(d, sr, cr, t, out)) return;
    } else {
      bool ok = true;
      for (std::size_t k = 0; k < kSlotSymbols; ++k) {
        const double re = sr * d[k].imag() + cr * d[k].real();
        const double im = cr * d[k].imag() - sr * d[k].real();
        const double mx = std::max(std::fabs(re), std::fabs(im));
        const double mn = std::min(std::fabs(re), std::fabs(im));
        if (!std::isfinite(re) || !std::isfinite(im) || !(mx * t < mn)) {
          ok = false;
          break;
        }
        out[k] = quadrant_of(re, im);
      }
      if (ok) return;
    }
  }

  // Reference decision.
  std::array<float, kSlotSymbols> phi;
  float sx = 0.0f, sy = 0.0f;
  for (std::size_t k = 0; k < kSlotSymbols; ++k) {
    phi[k] = std::atan2(d[k].imag(), d[k].real());
    sx += std::cos(4.0f * phi[k]);
    sy += std::sin(4.0f * phi[k]);
  }
  const float r = (std::atan2(sy, sx) - kPi) * 0.25f;
  const double sr = std::sin(static_cast<double>(r)), cr = std::cos(static_cast<double>(r));
  const double guard = static_cast<double>(0.0001f);
  for (std::size_t k = 0; k < kSlotSymbols; ++k) {
    const double re = sr * d[k].imag() + cr * d[k].real();
    const double im = cr * d[k].imag() - sr * d[k].real();
    const double mx = std::max(std::fabs(re), std::fabs(im));
    const double mn = std::min(std::fabs(re), std::fabs(im));
    if (std::isfinite(re) && std::isfinite(im) && mx * guard < mn) {
      out[k] = quadrant_of(re, im);
    } else {
      out[k] = nearest_by_wrapped_distance(wrap(phi[k] - r), nullptr);
    }
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, kSlotSymbols>> demodulate_block(std::uint32_t sps,
                                                                       std::span<const Sample> samples,
                                                                       std::uint64_t first, float timing) {
  std::array<Sample, kSlotSymbols + 1> s;
  if (sample_symbols_into(samples, sps, timing, first, s) < s.size()) return std::nullopt;
  std::array<Sample, kSlotSymbols> d;
  for (std::size_t k = 0; k < kSlotSymbols; ++k) d[k] = diff(s[k], s[k + 1]);
  double x = 0.0, y = 0.0;
  for (const Sample& z : d) {
    double tr, ti;
    if (!fourth_power_term(z, tr, ti)) {
      x = y = std::numeric_limits<double>::quiet_NaN();
      break;
    }
    x += tr;
    y += ti;
  }
  std::array<std::uint8_t, kSlotSymbols> out;
  decide_slot(d, x, y, out);
  return out;
}

void demodulate_block_timings(std::uint32_t sps, std::span<const Sample> samples, std::uint64_t first,
                              std::span<std::optional<std::array<std::uint8_t, kSlotSymbols>>> out) {
  const std::size_t timings = std::min<std::size_t>(out.size(), 4 * std::size_t{sps});
  if (!lanes_apply(sps, samples.size()) || !row_complete(first + kSlotSymbols, samples.size())) {
    for (std::size_t t = 0; t < timings; ++t)
      out[t] = demodulate_block(sps, samples, first, 0.25f * static_cast<float>(t));
    return;
  }
  // Differentials of every timing, symbol-major, and their fourth-power sums (off the stack: decode threads
  // may run on small stacks).
  struct alignas(32) Differentials {
    float re[kSlotSymbols][kLanes];
    float im[kSlotSymbols][kLanes];
  };
  thread_local Differentials diffs;
  auto& d_re = diffs.re;
  auto& d_im = diffs.im;
  LaneSums sums;
  LaneRow rows[2];
  sample_lanes(samples.data(), first, rows[0]);
  for (std::size_t k = 0; k < kSlotSymbols; ++k) {
    sample_lanes(samples.data(), first + k + 1, rows[(k + 1) & 1]);
    add_lane_terms(rows[k & 1], rows[(k + 1) & 1], sums, d_re[k], d_im[k]);
  }
  std::array<Sample, kSlotSymbols> d;
  for (std::size_t t = 0; t < timings; ++t) {
    for (std::size_t k = 0; k < kSlotSymbols; ++k) d[k] = {d_re[k][t], d_im[k][t]};
    std::array<std::uint8_t, kSlotSymbols> symbols;
    decide_slot(d, sums.re[t], sums.im[t], symbols);
    out[t] = symbols;
  }
}

namespace {

bool same_bits(const Sample& a, const Sample& b) { return std::memcmp(&a, &b, sizeof(Sample)) == 0; }
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

}  // namespace

DemodResult demodulate(std::uint32_t sps, std::span<const Sample> samples, std::uint64_t first_block_end) {
  DemodTrace trace;
  return demodulate(sps, samples, first_block_end, trace);
}

DemodResult demodulate(std::uint32_t sps, std::span<const Sample> samples, std::uint64_t first_block_end,
                       DemodTrace& trace) {
  DemodResult res;
  DemodTrace earlier = std::move(trace);
  trace = {};
  if (sps == 0 || samples.size() < 6ull * sps) return res;
  const std::uint64_t total = (samples.size() - 4ull * sps) / sps;
  std::vector<Sample>& syms = trace.symbols;
  syms.reserve(static_cast<std::size_t>(total));
  for (std::uint64_t s = 0; s < total;) {
    std::uint64_t len = s < first_block_end ? first_block_end - s : kSlotSymbols;
    len = std::min(len, total - s);
    const float tau = estimate_symbol_timing(samples, sps, s, len);
    const std::vector<Sample> block = sample_symbols(samples, sps, tau, s, len);
    syms.insert(syms.end(), block.begin(), block.end());
    if (block.size() < len) break;
    s += len;
  }
  const std::size_t k = syms.size();
  if (k < 2) return res;
  const std::size_t m = k - 1;
  // A symbol pair sampled exactly as in the earlier demodulation of the same samples has the same phase and
  // fourth-power term; only the others are computed.
  const std::size_t shared = std::min(k, earlier.symbols.size());
  std::vector<std::uint8_t> same_pair(m, 0);
  for (std::size_t j = 0; j + 1 < shared; ++j)
    same_pair[j] = same_bits(syms[j], earlier.symbols[j]) && same_bits(syms[j + 1], earlier.symbols[j + 1]);
  std::vector<float>& phi = trace.phi;
  std::vector<float>& qr = trace.qr;
  std::vector<float>& qi = trace.qi;
  phi.resize(m);
  qr.resize(m);
  qi.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    if (same_pair[j]) {
      phi[j] = earlier.phi[j];
      qr[j] = earlier.qr[j];
      qi[j] = earlier.qi[j];
      continue;
    }
    const Sample z = diff(syms[j], syms[j + 1]);
    phi[j] = std::atan2(z.imag(), z.real());
    qr[j] = std::cos(4.0f * phi[j]);
    qi[j] = std::sin(4.0f * phi[j]);
  }
  // Frequency track: a fourth-power estimate every 40 symbols over ±80 symbols, interpolated between knots.
  std::vector<std::size_t> knot_pos;
  std::vector<float> knot_val;
  for (std::size_t kk = 0; kk < m; kk += 40) {
    const std::size_t lo = kk >= 80 ? kk - 80 : 0;
    const std::size_t hi = std::min(kk + 80, m);
    float sr = 0.0f, si = 0.0f;
    for (std::size_t j = lo; j < hi; ++j) {
      sr += qr[j];
      si += qi[j];
    }
    float v = (std::atan2(si, sr) - kPi) * 0.25f;
    // The estimate is known only modulo π/2, and with no offset at all it sits on the branch cut, so
    // neighbouring knots can land a quarter turn apart. Interpolating across such a jump rotates the
    // symbols between the knots by up to π/4 and destroys them: keep each knot within π/4 of the previous.
    if (!knot_val.empty() && std::isfinite(v)) {
      const float prev = knot_val.back();
      while (v - prev > kQuarterPi) v -= kHalfPi;
      while (prev - v > kQuarterPi) v += kHalfPi;
    }
    knot_pos.push_back(kk);
    knot_val.push_back(v);
  }
  res.symbols.resize(m);
  res.phases.resize(m);
  res.magnitudes.resize(m);
  trace.track.resize(m);
  trace.good.assign(m, 0);
  std::size_t good = 0;
  for (std::size_t j = 0; j < m; ++j) {
    // Enclosing knots by binary search.
    const auto it = std::upper_bound(knot_pos.begin(), knot_pos.end(), j);
    const std::size_t hi = static_cast<std::size_t>(it - knot_pos.begin());  // first knot > j
    float v;
    if (hi >= knot_pos.size()) {
      v = knot_val.back();
    } else {
      const std::size_t lo = hi - 1;  // knot 0 sits at 0 ≤ j
      const float frac = static_cast<float>(j - knot_pos[lo]) / static_cast<float>(knot_pos[hi] - knot_pos[lo]);
      v = knot_val[lo] + (knot_val[hi] - knot_val[lo]) * frac;
    }
    trace.track[j] = v;
    // The same phase on the same track: the earlier phase, magnitude and decision hold.
    if (same_pair[j] && same_bits(v, earlier.track[j])) {
      res.phases[j] = earlier.phases[j];
      res.magnitudes[j] = earlier.magnitudes[j];
      res.symbols[j] = earlier.decisions[j];
      trace.good[j] = earlier.good[j];
      good += trace.good[j];
      continue;
    }
    const float delta = wrap(phi[j] - v);
    res.phases[j] = delta;
    res.magnitudes[j] = std::hypot(syms[j + 1].real(), syms[j + 1].imag());
    std::uint8_t q;
    if (delta >= 0.0f) {
      q = delta < kHalfPi ? 0 : 1;
    } else {
      q = delta < -kHalfPi ? 2 : 3;
    }
    float b = std::fabs(delta - kIdeal[q]);
    if (!(b < 0.78529817f) || std::fabs(b - kPi / 8.0f) <= 1e-4f) {
      q = nearest_by_wrapped_distance(delta, &b);
    }
    res.symbols[j] = q;
    trace.good[j] = b < 0.3926991f;
    good += trace.good[j];
  }
  res.quality = static_cast<float>(good) / static_cast<float>(m);
  trace.phases = res.phases;
  trace.magnitudes = res.magnitudes;
  trace.decisions = res.symbols;
  return res;
}

}  // namespace orvek::tavel
