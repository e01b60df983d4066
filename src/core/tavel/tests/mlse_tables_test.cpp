// Training references, the training normal-matrix inverse, output tables, the matrix inverse and the
// training-based channel estimate.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tavel/mlse/mlse_estimate.h"
#include "core/tavel/test_support/mlse_fixture.h"

namespace orvek::tavel {
namespace {

constexpr double kPi = 3.14159265358979323846;

// atan2 gives negative angles for the lower half plane, and the mask folds them into 0 to 7: -135
// degrees rounds to -3, and -3 & 7 is 5. Both -180 and +180 degrees give 4.
int phase_eighths(cplx v) { return static_cast<int>(std::lround(std::atan2(v.imag(), v.real()) / (kPi / 4))) & 7; }

TEST(MlseTables, ConstellationConstants) {
  // The values are compared exactly, including residues such as 6.1e-17 where the ideal value is
  // zero. Rounding those to zero in the constellation would fail here.
  const double re[8] = {1.0, 0.7071067811865476, 6.123233995736766e-17, -0.7071067811865475, -1.0,
                        -0.7071067811865477, -1.8369701987210297e-16, 0.7071067811865474};
  const double im[8] = {0.0, 0.7071067811865476, 1.0, 0.7071067811865476, 1.2246467991473532e-16,
                        -0.7071067811865475, -1.0, -0.7071067811865477};
  for (unsigned m = 0; m < 8; ++m) {
    EXPECT_EQ(constellation(m).real(), re[m]) << m;
    EXPECT_EQ(constellation(m).imag(), im[m]) << m;
    // remainder brings the angle into -pi to pi, so m = 5 is expected at -135 degrees. At m = 4
    // the tiny positive imaginary part matters: it keeps arg at +pi, where a negative one would
    // give -pi.
    EXPECT_NEAR(std::arg(constellation(m)), std::remainder(m * kPi / 4, 2 * kPi), 1e-15) << m;
  }
}

TEST(MlseTables, TrainingReferencePhases) {
  // Nine phases hold eight sync steps. In the first table 0 to 5 is +225 degrees, the same as
  // -135, which is dibit 2, and 5 to 4 is -45 degrees, dibit 3. Blocks 0 and 1 share this table,
  // block 2 has its own, and block 7 shows that a number past the last block gets the shared one.
  const int a[9] = {0, 5, 4, 3, 4, 7, 6, 1, 6};
  const int b[9] = {0, 1, 6, 3, 6, 7, 6, 7, 6};
  for (std::uint64_t blk : {0u, 1u, 2u, 7u}) {
    const auto s = training_reference(blk);
    EXPECT_EQ(s[0], cplx(1.0, 0.0));
    for (std::size_t n = 0; n < 9; ++n) {
      EXPECT_EQ(phase_eighths(s[n]), blk == 2 ? b[n] : a[n]) << "block " << blk << " symbol " << n;
      EXPECT_NEAR(std::abs(s[n]), 1.0, 1e-14);
      // Each step is an odd multiple of 45 degrees, so even symbols lie on even phase indices and
      // odd symbols on odd ones. The output tables rely on this alternation.
      EXPECT_EQ(phase_eighths(s[n]) % 2, static_cast<int>(n % 2)) << "grids alternate";
    }
  }
  EXPECT_EQ(training_reference(0), training_reference(1));
}

// The normal matrix as stated, built here independently: windows i = L..8 of every listed block.
Matrix5 loaded_normal_matrix(std::size_t L, std::span<const std::uint64_t> blocks, std::size_t& windows) {
  Matrix5 r{};
  windows = 0;
  for (const auto b : blocks) {
    const auto s = training_reference(b);
    // Starting at L keeps i - a from going below zero. Each block then gives 9 - L windows, so L =
    // 3 with three blocks gives 18.
    for (std::size_t i = L; i <= 8; ++i, ++windows)
      for (std::size_t a = 0; a <= L; ++a)
        for (std::size_t c = 0; c <= L; ++c) r[a * 5 + c] += std::conj(s[i - a]) * s[i - c];
  }
  double tr = 0;
  for (std::size_t a = 0; a <= L; ++a) tr += r[a * 5 + a].real();
  // The trace is complete before any diagonal entry is changed, otherwise the load would include
  // itself. Each symbol has magnitude 1, so a diagonal entry equals the window count: with 18
  // windows the load is 0.01 * 18 = 0.18.
  for (std::size_t a = 0; a <= L; ++a) r[a * 5 + a] += 0.01 * tr / static_cast<double>(L + 1);
  return r;
}

// The product of the matrix and the returned inverse must be the identity on the leading L + 1
// rows and columns. The stride stays 5 for each L, so the unused entries are checked too and must
// be exactly zero.
TEST(MlseTables, TrainingInverseInvertsTheLoadedNormalMatrix) {
  struct Case {
    std::size_t L;
    std::vector<std::uint64_t> blocks;
    std::size_t windows;
  };
  const Case cases[] = {{3, {0, 1, 2}, 18}, {1, {0}, 8}, {1, {0, 1, 2}, 24}, {2, {0, 2}, 14}, {4, {1, 2}, 10}};
  for (const auto& c : cases) {
    std::size_t windows = 0;
    const Matrix5 r = loaded_normal_matrix(c.L, c.blocks, windows);
    EXPECT_EQ(windows, c.windows);
    const auto inv = training_inverse(c.L, c.blocks);
    ASSERT_TRUE(inv) << c.L;
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j) {
        cplx acc{};
        for (std::size_t k = 0; k <= c.L; ++k) acc += r[i * 5 + k] * (*inv)[k * 5 + j];
        const bool inside = i <= c.L && j <= c.L;
        EXPECT_NEAR(std::abs(acc - cplx(inside && i == j ? 1.0 : 0.0)), 0.0, 1e-12) << c.L << " " << i << j;
        if (!inside) {
          EXPECT_EQ((*inv)[i * 5 + j], cplx(0.0)) << "outside the leading block";
        }
      }
  }
  // No blocks means no windows and a zero trace, so the load is zero as well and there is nothing
  // to invert.
  EXPECT_FALSE(training_inverse(3, {}));
}

TEST(MlseTables, OutputTableLayout) {
  MlseTaps zero{};
  for (std::size_t L = 1; L <= 4; ++L)
    for (std::size_t P = 1; P <= 2; ++P) {
      const auto t = build_output_table(zero, L, P);
      // The table has one row of 4^(L+1) entries per parity and observation: L = 3 with P = 1
      // gives 2 * 256 = 512.
      ASSERT_EQ(t.re.size(), 2 * P * (std::size_t{1} << (2 * (L + 1))));
      ASSERT_EQ(t.im.size(), t.re.size());
      for (std::size_t i = 0; i < t.re.size(); ++i) ASSERT_TRUE(t.re[i] == 0.0f && t.im[i] == 0.0f);
    }

  // Only the on-time tap: entries depend on the newest quadrant alone; parity 1 is the odd grid.
  MlseTaps unit{};
  unit[0][0] = 1.0;
  unit[1][0] = {0.0, 2.0};  // observation 1 is never read with P = 1
  const std::size_t L = 3, nb = 256;
  const auto t1 = build_output_table(unit, L, 1);
  ASSERT_EQ(t1.re.size(), 2 * nb);
  // The low two bits of j are the newest quadrant q and h is the parity, so the constellation
  // index is 2q + h. The upper bits of j must have no effect, because their taps are zero.
  for (std::size_t j = 0; j < nb; ++j)
    for (std::size_t h = 0; h < 2; ++h) {
      const cplx c = constellation(static_cast<unsigned>(2 * (j & 3) + h));
      EXPECT_EQ(t1.re[h * nb + j], static_cast<float>(c.real()));
      EXPECT_EQ(t1.im[h * nb + j], static_cast<float>(c.imag()));
    }
  const auto t2 = build_output_table(unit, L, 2);
  for (std::size_t j = 0; j < nb; ++j) {
    const cplx c = cplx(0, 2) * constellation(static_cast<unsigned>(2 * (j & 3) + 1));
    // Rows are ordered by parity first and observation second, so parity 1 with observation 1 is
    // row 1 * 2 + 1 = 3. The complex product may round differently here, hence the looser
    // comparison.
    EXPECT_FLOAT_EQ(t2.re[(1 * 2 + 1) * nb + j], static_cast<float>(c.real())) << "parity 1, observation 1";
    EXPECT_FLOAT_EQ(t2.im[(1 * 2 + 1) * nb + j], static_cast<float>(c.imag()));
  }

  // The symbol one back takes the other grid: tap 1 alone at parity 0 reads c[2 q1 + 1].
  MlseTaps back{};
  back[0][1] = 1.0;
  const auto tb = build_output_table(back, 2, 1);
  for (std::size_t j = 0; j < 64; ++j) {
    // Bits 2 and 3 of j hold the quadrant one symbol back. For j = 6 the newest quadrant is 2 and
    // the previous one is 1, which selects constellation index 3.
    const cplx c = constellation(static_cast<unsigned>(2 * ((j >> 2) & 3) + 1));
    EXPECT_EQ(tb.re[j], static_cast<float>(c.real())) << j;
    EXPECT_EQ(tb.im[j], static_cast<float>(c.imag())) << j;
  }
}

// Rows are stored with a stride of 5 whatever their length, and entries not listed stay zero.
Matrix5 from_rows(std::initializer_list<std::initializer_list<cplx>> rows) {
  Matrix5 m{};
  std::size_t i = 0;
  for (const auto& r : rows) {
    std::size_t j = 0;
    for (const auto& v : r) {
      if (i < 5 && j < 5) m[i * 5 + j] = v;  // a fixture row never holds more than five
      ++j;
    }
    ++i;
  }
  return m;
}

TEST(MlseEstimate, InvertMatrix) {
  // 1 / (2 + 2i) is (2 - 2i) / 8 = 0.25 - 0.25i. The nines lie outside the 1 x 1 block and must
  // neither influence the result nor show up in it.
  const auto one = invert_matrix(from_rows({{{2.0, 2.0}, 9.0}, {9.0, 9.0}}), 1);
  ASSERT_TRUE(one);
  EXPECT_NEAR(std::abs((*one)[0] - cplx(0.25, -0.25)), 0.0, 1e-15);
  for (std::size_t i = 1; i < 25; ++i) EXPECT_EQ((*one)[i], cplx(0.0));

  // Needs a row exchange (zero first pivot) and leaves zero entries of the pivot column alone.
  const Matrix5 a = from_rows({{0.0, {1.0, 1.0}, 2.0}, {{3.0, -1.0}, 0.0, 1.0}, {1.0, 0.0, {0.0, 4.0}}});
  const auto inv = invert_matrix(a, 3);
  ASSERT_TRUE(inv);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      cplx acc{};
      for (std::size_t k = 0; k < 3; ++k) acc += a[i * 5 + k] * (*inv)[k * 5 + j];
      EXPECT_NEAR(std::abs(acc - cplx(i == j ? 1.0 : 0.0)), 0.0, 1e-14);
    }

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(invert_matrix(Matrix5{}, 3)) << "all zero";
  // Elimination leaves 4 - 2 * 2 = 0 as the second pivot.
  EXPECT_FALSE(invert_matrix(from_rows({{1.0, 2.0}, {2.0, 4.0}}), 2)) << "singular";
  // This matrix is invertible on paper, but its second pivot of 1e-13 is below 1e-12 times the
  // largest entry and counts as zero.
  EXPECT_FALSE(invert_matrix(from_rows({{1.0, 0.0}, {0.0, 1e-13}}), 2)) << "pivot at 1e-12 of the largest";
  EXPECT_FALSE(invert_matrix(from_rows({{inf, 0.0}, {0.0, 1.0}}), 2)) << "infinite largest entry";
  EXPECT_FALSE(invert_matrix(from_rows({{nan, nan}, {nan, nan}}), 2)) << "NaN only";
  // Outside the n x n block nothing is read.
  EXPECT_TRUE(invert_matrix(from_rows({{1.0, 0.0, nan}, {0.0, 1.0, nan}, {nan, nan, nan}}), 2));
}

TEST(MlseEstimate, RecoversTapsAndScoresTheFit) {
  const MlseTaps taps = testing::three_tap_channel();
  const std::array<std::uint64_t, 3> all{0, 1, 2};
  for (std::size_t P : {1u, 2u})
    for (std::int64_t tau : {-1, 0, 2}) {
      const auto slot = testing::synthetic_slot(taps, 2, P, tau, 5);
      // The inverse has to be built with the same memory and blocks that estimate_channel
      // receives, because the function cannot derive them from the matrix.
      const auto rinv = training_inverse(2, all);
      ASSERT_TRUE(rinv);
      const auto e = estimate_channel(slot.x, 2, P, tau, all, *rinv, 0.0);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->timing, tau);
      EXPECT_GT(e->score, 0.98);
      // Taps beyond the memory, and those of an observation not in use, must be exactly zero. The
      // others may miss by 0.03, since the diagonal load pulls the solution slightly toward zero.
      for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t j = 0; j < 5; ++j) {
          if (o < P && j <= 2)
            EXPECT_NEAR(std::abs(e->taps[o][j] - taps[o][j]), 0.0, 0.03) << P << " " << o << j;
          else
            EXPECT_EQ(e->taps[o][j], cplx(0.0));
        }
      // A wrong timing explains much less.
      const auto off = estimate_channel(slot.x, 2, P, tau + 1, all, *rinv, 0.0);
      ASSERT_TRUE(off);
      EXPECT_LT(off->score, e->score - 0.1);
    }
}

TEST(MlseEstimate, AlignsBlockPhasesAndRemovesFrequency) {
  const MlseTaps taps = testing::three_tap_channel();
  const std::array<std::uint64_t, 3> all{0, 1, 2};
  const auto rinv = training_inverse(2, all);
  ASSERT_TRUE(rinv);
  // Block 1 arrives turned by 0.7 rad: its factor turns it back.
  auto slot = testing::synthetic_slot(taps, 2, 2, 0, 9);
  const std::complex<float> turn(static_cast<float>(std::cos(0.7)), static_cast<float>(std::sin(0.7)));
  // Slot time t sits at index 2t + 16, so this turns times 60 to 99. Block 1's training symbols,
  // times 79 to 87, lie well inside, while those of blocks 0 and 2 are untouched.
  for (std::size_t i = 2 * 60 + 16; i < 2 * 100 + 16; ++i) slot.x[i] *= turn;
  const auto e = estimate_channel(slot.x, 2, 2, 0, all, *rinv, 0.0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->block_phase[0], cplx(1.0));
  // Block 0 is the reference with a factor of exactly 1. The other factors are corrections, not
  // measured phases, so a turn of +0.7 shows up as -0.7.
  EXPECT_NEAR(std::arg(e->block_phase[1]), -0.7, 1e-3);
  EXPECT_NEAR(std::arg(e->block_phase[2]), 0.0, 1e-3);
  EXPECT_GT(e->score, 0.98);

  // A frequency offset: estimating with it fits, without it the training windows smear.
  const double omega = 0.2;  // 1.6 rad across a block: the phase factors cannot absorb it
  const auto f = testing::synthetic_slot(taps, 2, 2, 0, 9, omega);
  const auto with = estimate_channel(f.x, 2, 2, 0, all, *rinv, omega);
  const auto without = estimate_channel(f.x, 2, 2, 0, all, *rinv, 0.0);
  ASSERT_TRUE(with && without);
  EXPECT_GT(with->score, 0.98);
  // One factor per block can remove a constant turn but not a ramp within the block, so the fit
  // stays visibly worse.
  EXPECT_LT(without->score, 0.9);
  for (std::size_t j = 0; j <= 2; ++j) EXPECT_NEAR(std::abs(with->taps[0][j] - taps[0][j]), 0.0, 0.03);

  // One block: factors stay 1 and the estimate is r_inv applied to that block alone.
  const std::array<std::uint64_t, 1> b2{2};
  const auto r2 = training_inverse(2, b2);
  ASSERT_TRUE(r2);
  // With a single block there is nothing to align against. The turned block 1 in this slot does
  // not matter, as only block 2 is read.
  const auto one = estimate_channel(slot.x, 2, 2, 0, b2, *r2, 0.0);
  ASSERT_TRUE(one);
  for (const auto w : one->block_phase) EXPECT_EQ(w, cplx(1.0));
  EXPECT_GT(one->score, 0.95);
}

TEST(MlseEstimate, NoEstimateWithoutBlocksOrEnergy) {
  const std::array<std::uint64_t, 3> all{0, 1, 2};
  const auto rinv = training_inverse(1, all);
  ASSERT_TRUE(rinv);
  std::vector<std::complex<float>> zero(418);
  EXPECT_FALSE(estimate_channel(zero, 1, 2, 0, all, *rinv, 0.0));
  EXPECT_FALSE(estimate_channel(zero, 1, 2, 0, {}, *rinv, 0.0));
  auto slot = testing::synthetic_slot(testing::three_tap_channel(), 1, 2, 0, 1);
  // Index 56 is slot time 20, inside block 0's training at times 15 to 23. One infinite sample
  // makes the energy infinite, which would leave the score without meaning.
  slot.x[2 * 20 + 16] = {std::numeric_limits<float>::infinity(), 0.0f};
  EXPECT_FALSE(estimate_channel(slot.x, 1, 2, 0, all, *rinv, 0.0)) << "infinite training energy";
}

}  // namespace
}  // namespace orvek::tavel
