/*
 * Post-filters one 80-sample subframe of decoded speech. post_filter derives two flattened LPC
 * sets from the LSPs, forms a residual with the numerator set, lets long_term reinforce its pitch
 * periodicity, and passes the result through the denominator filter, a tilt correction and a gain
 * control that restores the input level. The residual history, filter memories and smoothed gain
 * live in PostFilterState, so subframes must be processed once each and in time order.
 */
#include "qx_celp/mcelp_core/ltp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "qx_celp/mcelp_core/fixed_point.h"
#include "qx_celp/mcelp_core/synthesis.h"

namespace orvek::qxcelp {

namespace {

constexpr int kSub = 80;
// With a lag of 143, the refined delay reaches 145 and the 16-tap filter reads 7 samples further
// back, which lands exactly on index 0 of the history. A larger lag would need a longer history.
constexpr int kHist = 152;  // residual_history[kHist + n] is r(n) of the current subframe
// Shares of the way to uniform spacing, about 0.39 and 0.61. The numerator is the flatter of the
// two, so A_num/A_den keeps part of the formant emphasis.
constexpr int16_t kDenWeight = 12780;
constexpr int16_t kNumWeight = 19988;
// Multiples of pi / 11 in Q13, the LSFs of a flat spectrum.
constexpr int16_t kUniformLsf[10] = {2340, 4679, 7019, 9359, 11698, 14038, 16377, 18717, 21057, 23396};

int64_t round_half_up(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

}  // namespace

const PostFilterTables& post_filter_tables() {
  static const PostFilterTables t = [] {
    PostFilterTables r{};
    std::array<int32_t, 65> tp{};
    for (int i = 0; i < 64; ++i) {
      r.cosine[i] = static_cast<int16_t>(i == 0 ? 32767 : round_half_up(32768.0 * std::cos(i * std::numbers::pi / 64)));
      // The slope is computed from the true end value 32768, which does not fit the 16-bit cosine
      // entry.
      tp[i] = i == 0 ? 32768 : r.cosine[i];
    }
    tp[64] = -32768;
    for (int i = 0; i < 64; ++i) r.slope[i] = static_cast<int16_t>(round_half_up(1048576.0 / (tp[i + 1] - tp[i])));
    for (int ph = 1; ph <= 7; ++ph) {
      for (int k = 0; k < 4; ++k) {
        // Distance of tap k from the interpolation point; the taps are a sinc under a Hamming
        // window spanning 2 samples to each side, 8 in the long filter below.
        const double x = 2.0 - k - ph / 8.0;
        r.short_interp[ph - 1][k] =
            static_cast<int16_t>(round_half_up(32768.0 * sinc(x) * (0.54 + 0.46 * std::cos(std::numbers::pi * x / 2))));
      }
      for (int k = 0; k < 16; ++k) {
        const double x = 8.0 - k - ph / 8.0;
        r.long_interp[ph - 1][k] =
            static_cast<int16_t>(round_half_up(32768.0 * sinc(x) * (0.54 + 0.46 * std::cos(std::numbers::pi * x / 8))));
      }
    }
    // Four entries of the long filter as the codec ships them, one off the rule.
    r.long_interp[0][4] = -580;
    r.long_interp[3][6] = r.long_interp[3][9] = -6414;
    r.long_interp[6][11] = -580;
    return r;
  }();
  return t;
}

void reset_post_filter(PostFilterState& state) { state = PostFilterState{}; }

Lsf16 post_filter_lsp_to_lsf(const Lsp16& lsp) {
  const auto& t = post_filter_tables();
  Lsf16 lsf{};
  // j is carried from one LSP to the next, so the LSPs must not increase with i; otherwise the
  // search, which moves only downward, would start past the right segment.
  int j = 63;
  for (int i = 9; i >= 0; --i) {
    while (lsp[i] > t.cosine[j] && j > 0) --j;
    // A segment spans 512 units, and 3217 / 4096 (about pi / 4) then converts to Q13 radians. An
    // LSP of 0 stops at j = 32, giving 16384 and finally 12868, or pi / 2.
    const int32_t freq = 512 * j + ((int32_t{lsp[i]} - t.cosine[j]) * t.slope[j] >> 11);
    lsf[i] = static_cast<int16_t>((int64_t{freq} * 3217 + 2048) >> 12);
  }
  return lsf;
}

Lpc16 flatten_lsf_to_lpc(const Lsf16& lsf, int16_t weight) {
  Lsf16 moved{};
  for (int i = 0; i < 10; ++i)
    moved[i] = static_cast<int16_t>(lsf[i] + ((int32_t{kUniformLsf[i]} - lsf[i]) * weight >> 15));
  return lsp_to_lpc(lsf_to_lsp(moved));
}

namespace {

// A positive magnitude as mantissa and norm, for comparisons across scalings: value = m * 2^(16 - e).
long double real_of(int64_t m, int e) { return std::ldexp(static_cast<long double>(m), 16 - e); }

struct LongTermResult {
  std::array<int16_t, kSub> p{};
  int voicing = 0;
};

// Finds the best delay around t0 in three stages: integer delays, eighth-sample phases with a
// short filter, then a longer filter for the chosen phase. The result starts as the plain residual
// with voicing 0, so each early return means no pitch filtering.
LongTermResult long_term(const PostFilterState& st, int t0) {
  const auto& tab = post_filter_tables();
  const auto& rh = st.residual_history;
  LongTermResult res;
  for (int n = 0; n < kSub; ++n) res.p[n] = rh[kHist + n];

  // Step 4: scaled copy with its largest magnitude in 2048..4095.
  int m = 0;
  for (int16_t v : rh) m = std::max(m, std::min(std::abs(int{v}), 32767));
  std::array<int16_t, 232> rs{};
  int right = 0, left = 0;
  if (m > 0) {
    // lg is the position of the top bit, which is moved to bit 11: a peak of 10000 is shifted
    // right by 2 to 2500, one of 300 left by 3 to 2400.
    const int lg = 31 - __builtin_clz(static_cast<unsigned>(m));
    if (m >= 4096) right = lg - 11;
    else left = 11 - lg;
    for (int i = 0; i < 232; ++i) rs[i] = static_cast<int16_t>(right ? rh[i] >> right : rh[i] * (1 << left));
  }
  auto r = [&](int n) -> int64_t { return rs[kHist + n]; };

  int64_t e = 0;
  for (int n = 0; n < kSub; ++n) e += 2 * r(n) * r(n);
  if (e < 65536) return res;

  int lambda = t0 - 1;
  int32_t best = 0;
  for (int k = t0 - 1; k <= t0 + 1; ++k) {
    int64_t c = 0;
    for (int n = 0; n < kSub; ++n) c += 2 * r(n) * r(n - k);
    const int32_t cs = sat32(c);
    // On a tie the longer delay wins.
    if (k == t0 - 1 || cs >= best) best = cs, lambda = k;
  }
  if (best <= 0) return res;
  const int32_t c_lambda = best;
  int64_t d_int64 = 0;
  for (int n = 0; n < kSub; ++n) d_int64 += 2 * r(n - lambda) * r(n - lambda);
  if (d_int64 < 65536) return res;
  const int32_t d_int = sat32(d_int64);

  // Step 6a: the 7 short-filter phases, 81 values each.
  std::array<std::array<int16_t, 81>, 7> y{};
  for (int ph = 0; ph < 7; ++ph)
    for (int n = 0; n <= kSub; ++n) {
      int64_t s = 0;
      for (int k = 0; k < 4; ++k) s += int64_t{tab.short_interp[ph][k]} * r(n + 1 - lambda - k);
      y[ph][n] = wrap16((s + 16384) >> 15);
    }
  std::array<int16_t, 7> den_a{}, den_b{};
  int64_t d_max = d_int;
  for (int ph = 0; ph < 7; ++ph) {
    int64_t sa = 0, sb = 0;
    for (int n = 0; n < kSub; ++n) sa += 2 * int64_t{y[ph][n]} * y[ph][n];
    for (int n = 1; n <= kSub; ++n) sb += 2 * int64_t{y[ph][n]} * y[ph][n];
    den_a[ph] = hi16(sat32(sa));
    den_b[ph] = hi16(sat32(sb));
    // The two energy sums differ only in their end samples, so comparing those tells which is
    // larger.
    const int64_t cand = 65536 * int64_t{std::abs(y[ph][0]) > std::abs(y[ph][80]) ? den_a[ph] : den_b[ph]};
    d_max = std::max(d_max, cand);
  }
  // One common shift for the denominators keeps the candidates comparable. A correlation is
  // bounded by the geometric mean of the two energies, hence the smaller of their norms for the
  // numerators.
  const int n_d = norm_shift(d_max), n_e = norm_shift(e), n_n = std::min(n_e, n_d);
  const int16_t e16 = mantissa16(e);

  struct Cand {
    int16_t n;
    int32_t d;
    int phase;  // 0: integer delay
    bool a;     // candidate A (delay lambda + 1 - phase/8)
  };
  Cand bestc{hi16(wrap32(shift_by(c_lambda, n_n))), wrap32(shift_by(d_int, n_d)), 0, false};
  for (int ph = 1; ph <= 7; ++ph) {
    for (int which = 0; which < 2; ++which) {
      const bool a = which == 0;
      int64_t c = 0;
      for (int n = 0; n < kSub; ++n) c += 2 * r(n) * y[ph - 1][a ? n : n + 1];
      const int64_t cs = shift_by(c, n_n);
      // Negative correlations become 0, since squaring would make them look like good matches.
      const int16_t nc = cs <= 0 ? int16_t{0} : hi16(wrap32(cs));
      const int32_t dc = wrap32(shift_by(65536 * int64_t{a ? den_a[ph - 1] : den_b[ph - 1]}, n_d));
      // Compares n^2 / d by cross-multiplication, avoiding a division. The strict test keeps the
      // earlier candidate on a tie, starting with the integer delay.
      const int64_t lhs = int64_t{nc} * nc * bestc.d, rhs = int64_t{bestc.n} * bestc.n * dc;
      if (lhs > rhs) bestc = {nc, dc, ph, a};
    }
  }
  if (bestc.n == 0 || bestc.d <= 65536) return res;
  // Voiced when the long-term prediction gain is at least 3 dB: C^2 >= D * E / 2 in real terms.
  const long double n_real = std::ldexp(static_cast<long double>(bestc.n), 16 - n_n);
  const long double d_real = std::ldexp(static_cast<long double>(bestc.d), -n_d);
  const long double e_real = std::ldexp(static_cast<long double>(e16), 16 - n_e);
  if (!(n_real * n_real >= d_real * e_real / 2)) return res;

  // Rounds a fractional delay up, so that it equals ltpdel - phase/8 for both candidate kinds, as
  // the long filter expects.
  const int ltpdel = bestc.a ? lambda + 1 : lambda;
  res.voicing = ltpdel;
  std::array<int16_t, kSub> yd{};
  long double num = n_real, den = d_real;
  if (bestc.phase == 0) {
    // Taken from the unscaled history, so unlike the fractional branch it needs no rescaling.
    for (int n = 0; n < kSub; ++n) yd[n] = rh[kHist + n - ltpdel];
  } else {
    const int ph = bestc.phase;
    for (int n = 0; n < kSub; ++n) yd[n] = y[ph - 1][bestc.a ? n : n + 1];
    std::array<int16_t, kSub> yl{};
    int64_t n2 = 0, d2 = 0;
    for (int n = 0; n < kSub; ++n) {
      int64_t s = 0;
      for (int k = 0; k < 16; ++k) s += int64_t{tab.long_interp[ph - 1][k]} * r(n + 8 - ltpdel - k);
      yl[n] = round16(2 * s);
    }
    for (int n = 0; n < kSub; ++n) n2 += 2 * r(n) * yl[n], d2 += 2 * int64_t{yl[n]} * yl[n];
    const long double n2_real = n2 <= 0 ? 0.0L : real_of(mantissa16(n2), norm_shift(n2));
    const int16_t d2m = d2 == 0 ? int16_t{0} : mantissa16(d2);
    if (d2m != 0) {
      const long double d2_real = real_of(d2m, norm_shift(d2));
      // The long filter's output replaces the short one's only if it raises n^2 / d.
      if (n2_real * n2_real * den > num * num * d2_real) {
        yd = yl;
        num = n2_real;
        den = d2_real;
      }
    }
    // Undoes the scaling of rs so that yd matches the residual it is mixed with.
    for (auto& v : yd) v = right ? sat16(int64_t{v} * (1 << right)) : static_cast<int16_t>(v >> left);
  }
  // 1 / (1 + g/2) for the long-term gain g = N/D, bounded at g = 1.
  int32_t gain_plt = 21845;
  // For g = 0.5 this is 32768 / 1.25 = 26214; at g = 1 it is 21845. The two mixing weights sum to
  // 32768, so the mix stays within the 16-bit range.
  if (!(num > den)) gain_plt = static_cast<int32_t>(std::floor(32768.0L * den / (den + num / 2)));
  for (int n = 0; n < kSub; ++n)
    res.p[n] = static_cast<int16_t>(
        (int64_t{gain_plt} * rh[kHist + n] + int64_t{32768 - gain_plt} * yd[n] + 16384) >> 15);
  return res;
}

}  // namespace

int post_filter(SynthesisState& state, const Lsp16& lsp, int offset, std::span<int16_t, 80> out) {
  PostFilterState& st = state.post_filter;
  const int16_t* s = state.speech.data() + SynthesisState::kSpeechHistory + offset;  // s[-10..79] valid

  const Lsf16 lsf = post_filter_lsp_to_lsf(lsp);
  const Lpc16 a_den = flatten_lsf_to_lpc(lsf, kDenWeight);
  const Lpc16 a_num = flatten_lsf_to_lpc(lsf, kNumWeight);

  for (int n = 0; n < kSub; ++n) {
    // Coefficients are Q12, so the factor 16 brings them to the 2^16 scale of the direct term,
    // leaving the result in round16's upper half.
    int64_t acc = int64_t{s[n]} * 65536;
    for (int i = 1; i <= 10; ++i) acc += 16 * int64_t{a_num[i]} * s[n - i];
    st.residual_history[kHist + n] = round16(acc);
  }

  const LongTermResult lt = long_term(st, state.first_subframe_lag);
  std::array<int16_t, kSub> p = lt.p;

  // Short-term post-filter: impulse response of A_num/A_den, its first reflection coefficient and gain.
  std::array<int16_t, 20> h{};
  for (int mi = 0; mi < 20; ++mi) {
    int64_t acc = mi <= 10 ? int64_t{a_num[mi]} * 65536 : 0;
    for (int i = 1; i <= 10 && i <= mi; ++i) acc -= 16 * int64_t{a_den[i]} * h[mi - i];
    h[mi] = round16(acc);
  }
  int64_t r0 = 0, r1 = 0, gh = 0;
  for (int mi = 0; mi < 20; ++mi) r0 += 2 * int64_t{h[mi]} * h[mi], gh += std::abs(int{h[mi]});
  for (int mi = 0; mi < 19; ++mi) r1 += 2 * int64_t{h[mi]} * h[mi + 1];
  int16_t k1 = 0;
  if (r0 != 0) {
    const int sh = norm_shift(r0);
    const int64_t r0s = shift_by(r0, sh) & ~int64_t{0xffff};
    const int64_t r1s = shift_by(r1, sh);
    // The first reflection coefficient is -r1 / r0 in Q15; it stays 0 when the ratio would exceed
    // 1 in magnitude.
    if (std::llabs(r1s) <= r0s) {
      const int32_t q = fraction_divide(r0s, hi16(wrap32(r1s)));
      k1 = static_cast<int16_t>((-int64_t{q}) >> 16);
    }
  }
  // h is in Q12, so 4096 stands for a sum of magnitudes of 1.0. Above that, p is scaled by 4096 /
  // gh: for gh = 8192, r16 is 32766 and the shift is -16, a factor of about one half.
  if (gh > 4096) {
    const Reciprocal rc = normalized_reciprocal(65536 * gh);
    const int64_t r16 = hi16(rc.r);
    for (auto& v : p) v = static_cast<int16_t>(shift_by(int64_t{v} * r16, rc.e - 18));
  }

  std::array<int16_t, kSub + 10> q{};
  std::copy(st.short_term_memory.begin(), st.short_term_memory.end(), q.begin());
  for (int n = 0; n < kSub; ++n) {
    int64_t acc = int64_t{p[n]} * 65536;
    for (int i = 1; i <= 10; ++i) acc -= 16 * int64_t{a_den[i]} * q[10 + n - i];
    q[10 + n] = round16(acc);
  }
  std::copy(q.end() - 10, q.end(), st.short_term_memory.begin());

  // Tilt compensation.
  const int32_t gamma = k1 > 0 ? 6554 : 16384;
  const int64_t kg = int64_t{k1} * gamma;
  // ga is 1 / (1 - |gamma * k1|) in Q14. With k1 = -0.5 the product is -0.25 and ga about 1.333.
  const int32_t ga = hi16(fraction_divide((int64_t{1} << 31) - std::llabs(2 * kg), 16384));
  const int64_t c = (kg >> 14) * ga;
  // Splits the Q30 coefficient into a Q15 part and a 15-bit remainder. Below, the terms are
  // aligned at 2^40, with 2^39 added for rounding, before the shift by 24 and hi16 remove the
  // scale.
  const int64_t c_hi = c >> 15, c_lo = c - c_hi * 32768;
  std::array<int16_t, kSub> z{};
  int64_t prev = st.last_short_term_output;
  for (int n = 0; n < kSub; ++n) {
    const int64_t qn = q[10 + n];
    const int64_t t = (prev * c_lo * 1024) & ~int64_t{0xffffff};
    const int64_t v = (qn * ga * (int64_t{1} << 26) + prev * c_hi * (int64_t{1} << 25) + t + (int64_t{1} << 39)) >> 24;
    z[n] = hi16(sat32(v));
    prev = qn;
  }
  // The tilt filter's memory is its input, so q is kept rather than z.
  st.last_short_term_output = q[10 + kSub - 1];

  // Gain control back to the level of the unfiltered speech.
  int64_t s_in = 0, s_out = 0;
  for (int n = 0; n < kSub; ++n) s_in += std::abs(int{s[n]}), s_out += std::abs(int{z[n]});
  int16_t g0 = 0;
  bool scale = true;
  if (s_in != 0) {
    if (s_out == 0) {
      // A silent output admits no level ratio; the gain restarts from 0 and the zero samples are
      // copied through.
      st.agc_gain = 0;
      scale = false;
    } else {
      const int ni = norm_shift(s_in), no = norm_shift(s_out);
      const int64_t s_in_n = shift_by(s_in, ni), s_out_n = shift_by(s_out, no);
      const Reciprocal rc = normalized_reciprocal(s_out_n);
      const int64_t r16 = hi16(rc.r);
      const int32_t g32 = sat32(shift_by((r16 * (s_in_n & ~int64_t{1})) >> 16, rc.e));
      // 820 / 65536 is the share the smoother below leaves for new input, as 64716 + 820 = 65536.
      // g0 is that share of s_in / s_out in Q14: equal levels give about 205, which holds the gain
      // near 16384, or 1.0. With silent input g0 stays 0 and the gain decays.
      const int64_t mm = (int64_t{g32} * 820) >> 16;
      g0 = hi16(sat32(shift_by(mm, no - ni + 1) >> 1));
    }
  }
  for (int n = 0; n < kSub; ++n) {
    if (!scale) {
      out[n] = z[n];
      continue;
    }
    st.agc_gain = hi16(sat32(int64_t{st.agc_gain} * 64716 + int64_t{g0} * 65536));
    out[n] = sat16((int64_t{st.agc_gain} * z[n] + 8192) >> 14);
  }

  // Keeps the newest 152 residual samples as history for the next subframe; long_term has to run
  // before this shift.
  std::copy(st.residual_history.begin() + kSub, st.residual_history.end(), st.residual_history.begin());
  return lt.voicing;
}

}  // namespace orvek::qxcelp
