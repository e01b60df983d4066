// Training, covariance, linear solve and symbol decisions of the linear equaliser.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/tavel/equalizer/equalize.h"
#include "core/tavel/test_support/equalize_fixture.h"

namespace orvek::tavel {
namespace {

using testing::grid_at;
using testing::make_slot;

std::vector<Point> centre_tap(std::size_t n) {
  std::vector<Point> t(n);
  t[n / 2] = 1.0;
  return t;
}

TEST(EqualizerTables, StepsArePinnedUnitPhasorsAndTheirConjugates) {
  // The exact doubles the decisions and training are defined with (not all are libm's cos/sin of k·π/4).
  const double h = 0.7071067811865476;
  const double l = 0.7071067811865475;
  const Point q[4] = {{h, h}, {-l, h}, {-l, -h}, {h, -h}};
  const Point p[4] = {{h, -h}, {-l, -h}, {-l, h}, {h, h}};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(step_table[s], q[s]) << s;
    EXPECT_EQ(step_conjugate_table[s], p[s]) << s;
    EXPECT_NEAR(std::abs(step_table[s]), 1.0, 1e-15);
    const double alpha = (2 * s + 1) * std::numbers::pi / 4;
    EXPECT_NEAR(std::arg(step_table[s]), std::remainder(alpha, 2 * std::numbers::pi), 1e-15) << s;
  }
}

TEST(TrainEqualizer, CleanSlotTrainsTapsThatDecideEverySymbol) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const auto slot = make_slot(seed);
    const auto grid = grid_at(slot.samples, slot.start);
    const auto taps = train_equalizer(grid, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks);
    ASSERT_TRUE(taps) << seed;
    ASSERT_EQ(taps->size(), kShortTaps);
    const auto symbols = decide_symbols(grid, kEqualizerSpan, *taps);
    ASSERT_TRUE(symbols);
    EXPECT_EQ(*symbols, slot.symbols) << seed;
    const auto by_angle = equalize_and_decide(grid, kEqualizerSpan, *taps);
    ASSERT_TRUE(by_angle);
    EXPECT_EQ(by_angle->symbols, slot.symbols);
  }
}

TEST(TrainEqualizer, DegenerateTrainingGivesNone) {
  const auto grid = grid_at(make_slot(1).samples, testing::kLead);
  EXPECT_FALSE(train_equalizer(grid, kEqualizerSpan, kShortTaps, kLoadingDelta, {}));
  const std::vector<Point> zero(kGridPoints);
  EXPECT_FALSE(train_equalizer(zero, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks));
  std::vector<Point> nan_grid = grid;
  nan_grid[45] = Point(std::nan(""), 0.0);
  EXPECT_FALSE(train_equalizer(nan_grid, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks));

  // Blocks 0 and 1 share their field; a window content that is exactly negated in block 1 cancels the
  // right-hand side to zero while the covariance stays regular, so the taps end at magnitude 0.
  std::vector<Point> cancel(kGridPoints);
  cancel[41] = 1.0;
  cancel[41 + 128] = -1.0;
  const std::uint8_t blocks01[] = {0, 1};
  EXPECT_FALSE(train_equalizer(cancel, kEqualizerSpan, kShortTaps, kLoadingDelta, blocks01));
  EXPECT_TRUE(train_equalizer(cancel, kEqualizerSpan, kShortTaps, kLoadingDelta, std::span(blocks01).first(1)));
}

TEST(SolveLinear, SolvesRegularSystemsAndRefusesSingularOnes) {
  const Covariance a{{Point(2, 1), Point(0, -1), Point(1, 0)},
                     {Point(1, 0), Point(3, 0), Point(0, 2)},
                     {Point(0, 1), Point(1, 1), Point(4, 0)}};
  const std::vector<Point> x{Point(1, -2), Point(0.5, 0.25), Point(-1, 3)};
  std::vector<Point> b(3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i] += a[i][j] * x[j];
  const auto got = solve_linear(a, b);
  ASSERT_TRUE(got);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(std::abs((*got)[j] - x[j]), 0.0, 1e-12) << j;

  const Covariance zero(3, std::vector<Point>(3));
  EXPECT_FALSE(solve_linear(zero, b));
  const Covariance rank1{{Point(1, 0), Point(2, 0)}, {Point(2, 0), Point(4, 0)}};
  EXPECT_FALSE(solve_linear(rank1, std::vector<Point>{1.0, 2.0}));
  const Covariance inf_entry{{Point(INFINITY, 0), Point(0, 0)}, {Point(0, 0), Point(1, 0)}};
  EXPECT_FALSE(solve_linear(inf_entry, std::vector<Point>{1.0, 1.0}));
  const Covariance nan_entry{{Point(std::nan(""), 0), Point(0, 0)}, {Point(0, 0), Point(1, 0)}};
  EXPECT_FALSE(solve_linear(nan_entry, std::vector<Point>{1.0, 1.0}));
}

TEST(SolveLinear, OnEqualPivotMagnitudesTheLaterRowPivots) {
  // Rows (1, 0 | 0.1) and (1, 1 | 1e17). Pivoting on the first row gives x0 = 0.1 exactly; pivoting on the
  // later row computes x0 = 1e17 + (0.1 − 1e17), where the 0.1 is lost.
  const Covariance a{{Point(1, 0), Point(0, 0)}, {Point(1, 0), Point(1, 0)}};
  const auto x = solve_linear(a, std::vector<Point>{0.1, 1e17});
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)[0], Point(0.0, 0.0));
}

TEST(SlotCovariance, IsHermitianAndLoadedOnItsDiagonal) {
  const std::vector<Point> ones(kGridPoints, Point(1.0, 0.0));
  const auto r = slot_covariance(ones, kEqualizerSpan);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 21u);
  // 193 windows of ones: every entry 193, the diagonal plus 0.001 of the mean diagonal.
  EXPECT_DOUBLE_EQ((*r)[0][0].real(), 193.0 * 1.001);
  EXPECT_EQ((*r)[3][17], Point(193.0, 0.0));

  const auto grid = grid_at(make_slot(4).samples, testing::kLead);
  const auto h = slot_covariance(grid, kEqualizerSpan);
  ASSERT_TRUE(h);
  for (int i = 0; i < 21; ++i)
    for (int j = 0; j < 21; ++j) EXPECT_EQ((*h)[i][j], std::conj((*h)[j][i])) << i << "," << j;

  EXPECT_FALSE(slot_covariance(std::vector<Point>(kGridPoints), kEqualizerSpan));
}

TEST(RetrainFromDecisions, WindowKIsReferencedToTheStepsBeforeIt) {
  // With the identity for covariance the taps are the right-hand side. Single unit points at 0, 200 and 404
  // each reach one window per even tap: point 200 is tap j of window 100 − j/2, point 404 the last tap of the
  // 193rd window.
  Covariance eye(21, std::vector<Point>(21));
  for (int i = 0; i < 21; ++i) eye[i][i] = 1.0;
  std::vector<Point> grid(kGridPoints);
  grid[0] = grid[200] = grid[404] = 1.0;
  const auto symbols = testing::slot_symbols(testing::random_bits(336, 9));
  std::vector<double> angle(193, 0.0);
  for (int k = 0; k < 192; ++k) angle[k + 1] = angle[k] + (2 * symbols[k] + 1) * std::numbers::pi / 4;

  const auto taps = retrain_from_decisions(grid, kEqualizerSpan, symbols, eye);
  ASSERT_TRUE(taps);
  auto ref = [&](int k) { return std::polar(1.0, angle[k]); };
  EXPECT_NEAR(std::abs((*taps)[0] - (ref(0) + ref(100))), 0.0, 1e-9);
  for (int j = 2; j < 20; j += 2) EXPECT_NEAR(std::abs((*taps)[j] - ref(100 - j / 2)), 0.0, 1e-9) << j;
  EXPECT_NEAR(std::abs((*taps)[20] - (ref(90) + ref(192))), 0.0, 1e-9);
  for (int j = 1; j < 21; j += 2) EXPECT_EQ((*taps)[j], Point(0.0, 0.0)) << j;
}

TEST(DecideSymbols, ProductOnAnAxisGoesByAngleAndTiesToTheLowerSymbol) {
  // Q[0] with Q[3] and Q[1] with Q[2] cancel each other's fourth-power sines exactly, so the removed phase is
  // exactly 0 and the product (1, 0) sits exactly between symbols 0 and 3.
  const std::vector<Point> z{step_table[0], step_table[3], Point(1.0, 0.0), step_table[1], step_table[2]};
  const auto d = decide_symbols_by_angle(z);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->phase, 0.0);
  EXPECT_EQ(d->symbols, (std::vector<std::uint8_t>{0, 3, 0, 1, 2}));

  const std::vector<Point> nan_product{Point(1, 1), Point(std::nan(""), 1)};
  EXPECT_FALSE(decide_symbols_by_angle(nan_product));
}

TEST(DecideSymbols, RemovesTheCommonRotation) {
  // Every step rotated by 20°: the phase comes back and the symbols are unchanged.
  const auto slot = testing::slot_symbols(testing::random_bits(336, 5));
  const double rot = 20.0 * std::numbers::pi / 180.0;
  std::vector<Point> z(192);
  for (int k = 0; k < 192; ++k) z[k] = 2.5 * step_table[slot[k]] * std::polar(1.0, rot);
  const auto d = decide_symbols_by_angle(z);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->phase, rot, 1e-12);
  EXPECT_EQ(d->symbols, slot);
}

TEST(DecideSymbols, FourthPowersOnThePositiveRealAxisDeferToTheAngleRule) {
  // Constant points give products (1, 0): the fast rotation would be +45° and read symbol 3, the angle rule
  // removes −45° and reads symbol 0.
  const std::vector<Point> ones(kGridPoints, Point(1.0, 0.0));
  const auto taps = centre_tap(kShortTaps);
  const auto fast = decide_symbols(ones, kEqualizerSpan, taps);
  const auto slow = equalize_and_decide(ones, kEqualizerSpan, taps);
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(*fast, slow->symbols);
  EXPECT_EQ(fast->front(), 0);
}

TEST(DecideSymbols, FastPathAgreesWithTheAngleRuleOnNoisySlots) {
  for (unsigned seed = 10; seed < 16; ++seed) {
    const auto slot = make_slot(seed, 12.0);
    const auto grid = grid_at(slot.samples, slot.start);
    const auto taps = train_equalizer(grid, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks);
    ASSERT_TRUE(taps);
    const auto fast = decide_symbols(grid, kEqualizerSpan, *taps);
    const auto slow = equalize_and_decide(grid, kEqualizerSpan, *taps);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(*fast, slow->symbols) << seed;
  }
}

TEST(CorrelateReference, ProductsAreStepsOfTheEqualisedInstants) {
  std::vector<Point> grid(kGridPoints);
  for (std::size_t i = 0; i < kGridPoints; ++i) grid[i] = std::polar(1.0 + 0.01 * i, 0.3 * i);
  const auto taps = centre_tap(kShortTaps);
  const auto z = correlate_reference(grid, kEqualizerSpan, taps);
  ASSERT_EQ(z.size(), 192u);
  for (int k : {0, 77, 191})
    EXPECT_NEAR(std::abs(z[k] - grid[12 + 2 * k] * std::conj(grid[10 + 2 * k])), 0.0, 1e-12) << k;
  // A 21-tap equaliser reads from point 0: its last tap is the instant's point + 10.
  std::vector<Point> last(kLongTaps);
  last[20] = 1.0;
  const auto z21 = correlate_reference(grid, kEqualizerSpan, last);
  EXPECT_NEAR(std::abs(z21[5] - grid[32] * std::conj(grid[30])), 0.0, 1e-12);
}

}  // namespace
}  // namespace orvek::tavel
