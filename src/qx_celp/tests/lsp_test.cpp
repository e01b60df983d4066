/*
 * Checks the steps from decoded line spectral frequencies to LPC coefficients, and the gain
 * decoding beside them. The LSF tests drive prediction, quantisation and the cosine conversion;
 * the LPC tests compare with a double-precision expansion or a known flat filter; the gain tests
 * look at the returned gains and at what is left in GainState. Each gain test starts from
 * reset_gain_state, because decode_gains and conceal_gains change the state they are given.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "qx_celp/mcelp_core/lsp.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {
namespace {

LsfVector reset_lsf() {
  LsfVector v{};
  for (int i = 0; i < 10; ++i) v[i] = tables::lsf_reset[i];
  return v;
}

// With a memory equal to the residual, prediction returns the residual itself (the coefficients sum to 1),
// so the stabilisation rules can be driven directly.
LsfVector stabilised(const LsfVector& v) {
  std::array<LsfVector, 3> memory{v, v, v};
  return predict_lsf(memory, 0, v);
}

TEST(PredictLsf, EqualValuesComeOutAtLeast321Apart) {
  LsfVector v = reset_lsf();
  // Only the upper of the pair moves: 12000 stays and its neighbour becomes 12321. The reset
  // values are about 2340 apart, so no other gap is affected.
  v[4] = v[5] = 12000.0f;
  const LsfVector out = stabilised(v);
  EXPECT_FLOAT_EQ(out[4], 12000.0f);
  EXPECT_FLOAT_EQ(out[5], 12321.0f);
  for (int i = 1; i < 10; ++i) EXPECT_GE(out[i] - out[i - 1], 321.0f) << i;
}

TEST(PredictLsf, LimitsAndOrdering) {
  LsfVector v = reset_lsf();
  v[0] = 10.0f;
  v[9] = 26000.0f;
  LsfVector out = stabilised(v);
  EXPECT_FLOAT_EQ(out[0], 41.0f);
  EXPECT_FLOAT_EQ(out[9], 25682.0f);

  // Out-of-order values are sorted first; middle values are not limited from above.
  LsfVector w = reset_lsf();
  std::swap(w[2], w[7]);
  out = stabilised(w);
  EXPECT_FLOAT_EQ(out[2], static_cast<float>(tables::lsf_reset[2]));
  EXPECT_FLOAT_EQ(out[7], static_cast<float>(tables::lsf_reset[7]));
  LsfVector crowded{};
  // Values 1 apart are pushed up one after another from 24000, but the last is capped, so out[9]
  // ends below out[8].
  for (int i = 0; i < 10; ++i) crowded[i] = 24000.0f + i;
  out = stabilised(crowded);
  EXPECT_FLOAT_EQ(out[8], 24000.0f + 8 * 321.0f);  // 26568, above the last value's limit
  EXPECT_FLOAT_EQ(out[9], 25682.0f);
}

TEST(PredictLsf, SwitchSelectsCoefficientSet) {
  const LsfVector base = reset_lsf();
  LsfVector residual = base;
  for (float& x : residual) x += 100.0f;
  std::array<LsfVector, 3> memory{base, base, base};
  // Only the current residual moves: the shift is 0.78 or 0.46 of it.
  EXPECT_NEAR(predict_lsf(memory, 0, residual)[3] - base[3], 78.0f, 1e-2f);
  EXPECT_NEAR(predict_lsf(memory, 1, residual)[3] - base[3], 46.0f, 1e-2f);
}

TEST(QuantizeLsf, RoundsTiesToEvenKeepsOrderAndLimits) {
  LsfVector v{100.5f, 101.5f, 99.0f, 500.4f, 1000.6f, 2000.0f, 3000.0f, 4000.0f, 30000.0f, 40000.0f};
  const Lsf16 q = quantize_lsf(v);
  // 100.5 goes to 100 and 101.5 to 102; 99 is raised to the 102 before it, and the two largest
  // stop at 25682.
  EXPECT_EQ(q, (Lsf16{100, 102, 102, 500, 1001, 2000, 3000, 4000, 25682, 25682}));
  LsfVector negative{};
  negative.fill(-50.0f);
  EXPECT_EQ(quantize_lsf(negative)[0], 0);
}

TEST(LsfToLsp, ResetValues) {
  const Lsp16 lsp = lsf_to_lsp(tables::lsf_reset);
  EXPECT_EQ(lsp, (Lsp16{31435, 27561, 21454, 13607, 4664, -4659, -13609, -21450, -27559, -31435}));
  // The tolerance covers the conversion by straight segments, against the cosine values of the
  // reset table.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(lsp[i], tables::lsp_reset[i], 10) << i;
}

TEST(LsfToLsp, TopOfTheRangeStaysOnTheLastSegment) {
  // A table segment is about 402 wide, so 25682 falls in segment 63, the last of the 64 entries.
  const Lsp16 lsp = lsf_to_lsp(Lsf16{0, 1000, 5000, 9000, 13000, 17000, 21000, 24000, 25000, 25682});
  EXPECT_EQ(lsp[0], 32767);
  EXPECT_LT(lsp[9], -32700);  // cos(3.135 rad)
  for (int i = 1; i < 10; ++i) EXPECT_LT(lsp[i], lsp[i - 1]);
}

// Plain double-precision expansion of A(z) = (P(z) + Q(z)) / 2 from the LSPs.
std::array<double, 11> reference_lpc(const Lsp16& lsp) {
  auto poly = [&](int first) {
    std::vector<double> f{1.0};
    // Each pass multiplies by 1 - 2q z^-1 + z^-2 for every second LSP, so five passes give degree
    // 10.
    for (int k = first; k < 10; k += 2) {
      const double q = lsp[k] / 32768.0;
      std::vector<double> g(f.size() + 2, 0.0);
      for (std::size_t i = 0; i < f.size(); ++i) {
        g[i] += f[i];
        g[i + 1] -= 2 * q * f[i];
        g[i + 2] += f[i];
      }
      f = g;
    }
    return f;  // degree 10
  };
  const std::vector<double> p = poly(0), q = poly(1);
  std::array<double, 11> a{};
  // The products reach z^-11, but there P gives 1 and Q gives -1, so they cancel and the loop can
  // stop at 10.
  for (int i = 0; i <= 10; ++i) {
    const double p1 = p[i] + (i > 0 ? p[i - 1] : 0.0);  // times (1 + z^-1)
    const double q1 = q[i] - (i > 0 ? q[i - 1] : 0.0);  // times (1 - z^-1)
    a[i] = (p1 + q1) / 2;
  }
  return a;
}

TEST(LspToLpc, MatchesFloatingPointExpansion) {
  std::vector<Lsp16> cases{tables::lsp_reset, lsf_to_lsp(tables::lsf_stage1[0]), lsf_to_lsp(tables::lsf_stage1[1]),
                           lsf_to_lsp(tables::lsf_stage1[127])};
  for (const Lsp16& lsp : cases) {
    const Lpc16 a = lsp_to_lpc(lsp);
    const auto ref = reference_lpc(lsp);
    EXPECT_EQ(a[0], 4096);
    for (int i = 1; i <= 10; ++i) EXPECT_NEAR(a[i], ref[i] * 4096.0, 2.0) << i;
  }
}

TEST(LspToLpc, UniformSpacingIsAFlatFilter) {
  // Equally spaced LSFs give P = 1 + z^-11 and Q = 1 - z^-11, whose mean is 1, so every
  // coefficient after a[0] should vanish.
  const Lpc16 a = lsp_to_lpc(tables::lsp_reset);
  for (int i = 1; i <= 10; ++i) EXPECT_NEAR(a[i], 0, 3) << i;
}

std::array<int16_t, 80> constant_vector(int16_t v) {
  std::array<int16_t, 80> c{};
  c.fill(v);
  return c;
}

// Splits a joint table index 16 * A + B into its parts, one per subframe: 16 becomes A = 1, B = 0.
HalfFrameParams gain_params(int v0, int v1) {
  HalfFrameParams p;
  p.gain_index_a = {static_cast<uint8_t>(v0 >> 4), static_cast<uint8_t>(v1 >> 4)};
  p.gain_index_b = {static_cast<uint8_t>(v0 & 15), static_cast<uint8_t>(v1 & 15)};
  return p;
}

TEST(DecodeGains, ZeroVectorDependsOnlyOnMemoryAndTable) {
  const auto zero = constant_vector(0);
  const auto one = constant_vector(1);  // E = 1 as well
  GainState a, b;
  reset_gain_state(a);
  reset_gain_state(b);
  const Gains g0 = decode_gains(0, gain_params(0, 0), zero, a);
  const Gains g1 = decode_gains(0, gain_params(0, 0), one, b);
  EXPECT_EQ(g0.code, g1.code);
  // exp(-3.507 + (0.68 + 0.5 + 0.33 + 0.16) * 3 + 8.0756), from a fresh memory.
  EXPECT_NEAR(g0.code, std::exp(-3.507 + 1.67 * 3.0 + 8.0756), 1.0);
  EXPECT_EQ(g0.pitch, 15303);  // 15302.656 rounded
  EXPECT_FLOAT_EQ(a.memory[0], 8.0756f);
  EXPECT_FLOAT_EQ(a.memory[1], 3.0f);
}

TEST(DecodeGains, CodeGainFollowsVectorEnergy) {
  GainState a, b;
  reset_gain_state(a);
  reset_gain_state(b);
  const Gains flat = decode_gains(1, gain_params(0, 16), constant_vector(0), a);
  const Gains loud = decode_gains(1, gain_params(0, 16), constant_vector(100), b);  // E = 10^4
  // An energy of 10^4 divides the code gain by its root, 100. Rounding loud.code costs up to 0.5,
  // or 50 after scaling, hence the wide tolerance.
  EXPECT_NEAR(static_cast<double>(loud.code) * 100.0, flat.code, 100.0);
  EXPECT_EQ(flat.pitch, 17316);
}

TEST(DecodeGains, SaturatesAt32767) {
  GainState s;
  reset_gain_state(s);
  // The prediction alone is now 1.67 * 20 = 33.4, so its exponential is far beyond 16 bits.
  s.memory.fill(20.0f);
  EXPECT_EQ(decode_gains(0, gain_params(0, 0), constant_vector(0), s).code, 32767);
}

TEST(ConcealGains, TenSubframesDecayTheCodeGainBy0_9PowerTen) {
  GainState s;
  reset_gain_state(s);
  const Gains last = decode_gains(0, gain_params(1, 1), constant_vector(0), s);
  Gains g{};
  for (int i = 0; i < 10; ++i) g = conceal_gains(s);
  EXPECT_NEAR(s.last_code_gain_f, last.code * std::pow(0.9, 10), last.code * 1e-5);
  // The state decays unrounded; only the returned gain is rounded.
  EXPECT_EQ(g.code, static_cast<int16_t>(std::nearbyint(s.last_code_gain_f)));
  // The pitch gain is first limited to 14745.6, then decays by 0.95.
  EXPECT_NEAR(s.last_pitch_gain_f, std::min(14234.0, 14745.6) * std::pow(0.95, 10), 0.05);
}

TEST(ConcealGains, MemoryFallsTowardsItsFloor) {
  GainState s;
  reset_gain_state(s);
  conceal_gains(s);
  EXPECT_FLOAT_EQ(s.memory[0], 3.0f - 0.46f);
  EXPECT_FLOAT_EQ(s.memory[1], 3.0f);
  // The first call lowered the newest entry by 0.46; repeated calls must stop at -1.61 rather than
  // keep falling.
  for (int i = 0; i < 40; ++i) conceal_gains(s);
  EXPECT_FLOAT_EQ(s.memory[0], -1.61f);
  const Gains big = [] {
    GainState t;
    reset_gain_state(t);
    t.last_pitch_gain_f = 20000.0f;
    return conceal_gains(t);
  }();
  EXPECT_EQ(big.pitch, 14008);  // 14745.6 * 0.95 = 14008.32
}

}  // namespace
}  // namespace orvek::qxcelp
