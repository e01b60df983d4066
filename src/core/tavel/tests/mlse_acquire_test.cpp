// Acquisition of orientation, frequency and timing from the training blocks, and the refinement passes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tavel/mlse/mlse_acquire.h"
#include "core/tavel/mlse/mlse_refine.h"
#include "core/tavel/test_support/mlse_fixture.h"

namespace orvek::tavel {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::array<std::uint64_t, 3> kAll{0, 1, 2};

// A channel without memory: one complex gain at lag 0 in each row, the second scaled by 0.7, and
// zeros elsewhere.
MlseTaps one_tap(cplx g) {
  MlseTaps t{};
  t[0][0] = g;
  t[1][0] = g * 0.7;
  return t;
}

TEST(MlseAcquire, FindsFrequencyTimingAndOrientation) {
  struct Case {
    double omega;  // radians per symbol
    std::int64_t tau;
    bool conjugate;
    std::size_t L;
  };
  const Case cases[] = {
      {0.0, 0, false, 3},   {2 * kPi * 2.3 / 24, 1, false, 3}, {-0.4, -2, false, 2},
      {0.25, 0, true, 3},   {-1.1, 2, true, 1},                {0.1, -3, false, 4},
  };
  for (const auto& c : cases) {
    auto s = testing::synthetic_slot(one_tap({0.6, 0.5}), 1, 2, c.tau, 17, c.omega);
    if (c.conjugate)
      for (auto& v : s.x) v = std::conj(v);
    // Depends on the channel length and the chosen training blocks, not on the samples, so one
    // inverse serves any slot of that shape.
    const auto rinv = training_inverse(c.L, kAll);
    ASSERT_TRUE(rinv);
    const auto a = mlse_acquire(s.x, c.L, 2, *rinv);
    ASSERT_TRUE(a) << c.omega;
    EXPECT_EQ(a->conjugate, c.conjugate) << c.omega;
    EXPECT_EQ(a->timing, c.tau) << c.omega;
    // The frequency is expected with its original sign even for a conjugated slot, so it must be
    // measured after the mirroring is undone.
    EXPECT_NEAR(a->frequency, c.omega, 2e-3) << c.omega;
    EXPECT_GT(a->score, 0.97) << c.omega;
    EXPECT_EQ(a->score, a->estimate.score);
    EXPECT_EQ(a->estimate.timing, a->timing);
  }
}

TEST(MlseAcquire, CoarseGridPeakAndWindowRange) {
  // A tone between bins 5 and 6 lands on the nearer bin, interpolated within half a bin.
  const double omega = 2 * kPi * 5.3 / 24;
  const auto s = testing::synthetic_slot(one_tap({1.0, 0.0}), 1, 2, 0, 3, omega);
  const auto grid = acquisition_grid(s.x, 3);
  ASSERT_FALSE(grid.empty());
  const AcquisitionCandidate* best = &grid[0];
  for (const auto& c : grid)
    if (c.score > best->score) best = &c;
  EXPECT_FALSE(best->conjugate);
  // Bins are 2 * pi / 24 apart, so a peak interpolated around bin 5 may lie at most half a bin, 2
  // * pi / 48, away from it.
  EXPECT_NEAR(best->frequency, 2 * kPi * 5 / 24, 2 * kPi / 48 + 1e-12);
  EXPECT_LT(std::abs(best->frequency - omega), 2 * kPi / 48);
  for (std::size_t L = 1; L <= 4; ++L)
    for (const auto& c : acquisition_grid(s.x, L)) {
      EXPECT_GE(c.timing, -3);
      // The latest timing shrinks as the channel grows: 3 for L = 1 but 0 for L = 4.
      EXPECT_LE(c.timing, 4 - static_cast<std::int64_t>(L));
      // The range is open at -pi and closed at pi, so each frequency has a single representation.
      EXPECT_GT(c.frequency, -kPi);
      EXPECT_LE(c.frequency, kPi);
    }
}

TEST(MlseAcquire, FrequenciesAboveHalfTheSymbolRateWrap) {
  // Bin 13 lies above pi per symbol: it comes out as a negative frequency.
  const double omega = 2 * kPi * 13 / 24;
  const auto s = testing::synthetic_slot(one_tap({1.0, 0.0}), 1, 2, 0, 3, omega);
  const auto grid = acquisition_grid(s.x, 2);
  const AcquisitionCandidate* best = nullptr;
  for (const auto& c : grid)
    if (!c.conjugate && (!best || c.score > best->score)) best = &c;
  ASSERT_NE(best, nullptr);
  EXPECT_LT(best->frequency, 0.0);
  // Bin 13 of 24 is the same rotation per symbol as bin -11, about -2.88 radians.
  EXPECT_NEAR(best->frequency, omega - 2 * kPi, 2 * kPi / 48);
}

TEST(MlseAcquire, NothingFromSilenceOrNaN) {
  const auto rinv = training_inverse(2, kAll);
  ASSERT_TRUE(rinv);
  std::vector<std::complex<float>> zero(kMlsePoints);
  EXPECT_FALSE(mlse_acquire(zero, 2, 2, *rinv));
  // NaN fails every ordinary comparison, so a search that merely keeps the best score could let it
  // slip through.
  std::vector<std::complex<float>> nan(kMlsePoints, {std::numeric_limits<float>::quiet_NaN(), 0.0f});
  EXPECT_FALSE(mlse_acquire(nan, 2, 2, *rinv));
}

// The sent phases for symbols -3 to 195, 199 values with index t + 3, matching the span and order
// of the decisions they are compared with.
std::vector<std::uint8_t> truth(const testing::SyntheticSlot& s) {
  std::vector<std::uint8_t> v;
  for (std::int64_t t = -3; t <= 195; ++t) v.push_back(s.phase(t));
  return v;
}

TEST(MlseRefine, PassRemovesResidualPhaseAndReestimatesSegments) {
  const MlseTaps taps = testing::three_tap_channel();
  const std::size_t L = 2;
  auto s = testing::synthetic_slot(taps, L, 2, 1, 41, 0.004);  // a residual ramp of 0.8 rad over the slot
  const auto dec = truth(s);
  const SegmentTaps start{taps, taps, taps};
  TrellisWorkspace ws(L, 2);
  RefinedPass first;
  ASSERT_TRUE(mlse_refine_pass(s.x, dec, start, 1, L, 2, ws, first));
  const RefinedPass* pass = &first;
  EXPECT_EQ(pass->decisions, dec);
  ASSERT_EQ(pass->points.size(), kMlsePoints);
  // Segment 2 lies ~160 symbols in: its raw channel is turned by ~0.65 rad; the corrected points match the
  // start taps again up to the phase at slot symbol 0 that the ramp put there.
  for (std::size_t seg = 0; seg < 3; ++seg) {
    const cplx ratio = pass->taps[seg][0][0] / taps[0][0];
    EXPECT_NEAR(std::abs(ratio), 1.0, 0.02) << seg;
    // Segments are compared with segment 0 rather than with the starting taps, because a constant
    // phase common to the slot may remain; a leftover ramp would show as a growing difference.
    EXPECT_NEAR(std::arg(ratio), std::arg(pass->taps[0][0][0] / taps[0][0]), 0.05) << seg;
    // For L = 2 the lags 0 to 2 are in use, so lags 3 and 4 must be exactly zero.
    for (std::size_t j = L + 1; j < 5; ++j) EXPECT_EQ(pass->taps[seg][0][j], cplx(0.0));
  }
  // A pass on its own output reproduces its decisions.
  RefinedPass again;
  ASSERT_TRUE(mlse_refine_pass(pass->points, pass->decisions, pass->taps, 1, L, 2, ws, again));
  EXPECT_EQ(again.decisions, dec);
}

TEST(MlseRefine, PassAbortsOnNonFinitePoints) {
  const MlseTaps taps = testing::three_tap_channel();
  auto s = testing::synthetic_slot(taps, 2, 2, 0, 5);
  // One bad sample in the middle is enough to make the whole pass fail.
  s.x[200] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
  TrellisWorkspace ws(2, 2);
  RefinedPass out;
  EXPECT_FALSE(mlse_refine_pass(s.x, truth(s), SegmentTaps{taps, taps, taps}, 0, 2, 2, ws, out));
}

TEST(MlseRefine, SegmentViterbiTables) {
  const MlseTaps taps = testing::three_tap_channel();
  const auto s = testing::synthetic_slot(taps, 2, 2, 0, 6);
  TrellisWorkspace ws(2, 2);
  const auto t = build_output_table(taps, 2, 2);
  const std::array<const OutputTable*, 1> one{&t};
  // A single table serves the whole range; three identical ones must give the same decisions.
  const std::array<const OutputTable*, 3> three{&t, &t, &t};
  const auto a = segment_viterbi(ws, s.x, 0, -3, 195, one);
  EXPECT_EQ(a, truth(s));
  EXPECT_EQ(segment_viterbi(ws, s.x, 0, -3, 195, three), a);
  // A wrong table for segment 1 only spoils segment 1.
  MlseTaps bad = taps;
  // Turns the main tap by a quarter circle, so the outputs predicted for that segment no longer
  // fit the samples.
  bad[0][0] = -bad[0][0] * cplx(0.0, 1.0);
  const auto tb = build_output_table(bad, 2, 2);
  const std::array<const OutputTable*, 3> mixed{&t, &tb, &t};
  const auto m = segment_viterbi(ws, s.x, 0, -3, 195, mixed);
  // Index i stands for symbol i - 3, so these ranges cover symbols up to 56, 67 to 121, and from
  // 137. The gaps around symbols 64 and 128 leave out decisions near the borders, where the wrong
  // table can still influence its neighbours.
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 60, a.begin()));
  EXPECT_FALSE(std::equal(m.begin() + 70, m.begin() + 125, a.begin() + 70));
  EXPECT_TRUE(std::equal(m.begin() + 140, m.end(), a.begin() + 140));
  // Both ends are included: symbols 75 to 91 give 17 decisions.
  EXPECT_EQ(segment_viterbi(ws, s.x, 0, 64 * 1 + 11, 64 * 1 + 27, one).size(), 17u);
}

}  // namespace
}  // namespace orvek::tavel
