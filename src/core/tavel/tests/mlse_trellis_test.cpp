// Add-compare-select, traceback, phase steps to dibits, and the fixed-channel and channel-tracking searches.

#include <gtest/gtest.h>

#include <limits>

#include "core/tavel/burst.h"
#include "core/tavel/mlse/mlse_trellis_tracking.h"
#include "core/tavel/test_support/mlse_fixture.h"

namespace orvek::tavel {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MlseTrellis, AcsCandidateOrderTiesAndNaN) {
  // S = 4: every new state has all four states as predecessors; candidates for new state 0 are branches 4m.
  struct Case {
    std::array<float, 4> prev;
    std::array<float, 4> bm0;  // branch 4m + 0
    float metric;
    std::uint8_t choice;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, {0, 0, 0, 0}, 1, 0},              // all equal: lowest m
      {{3, 2, 2, 5}, {0, 0, 0, 0}, 2, 1},              // tie between m = 1 and 2 keeps 1
      {{kNan, 4, 3, 9}, {0, 0, 0, 0}, 3, 2},           // NaN first is beaten by any finite candidate
      {{kInf, 7, 8, 9}, {0, 0, 0, 0}, 7, 1},           // so is +infinity
      {{1, kNan, 0.5f, 2}, {0, 0, 0, 0}, 0.5f, 2},     // a NaN candidate never wins
      {{kNan, kNan, kNan, kNan}, {0, 0, 0, 0}, kInf, 0},
      {{0, 0, 0, 0}, {5, 4, kNan, 4}, 4, 1},
  };
  for (const auto& c : cases) {
    std::array<float, 16> bm{};
    for (std::size_t m = 0; m < 4; ++m) bm[4 * m] = c.bm0[m];
    std::array<float, 4> next{};
    std::array<std::uint8_t, 4> row{};
    acs_step(c.prev, bm, next, row);
    EXPECT_EQ(next[0], c.metric);
    EXPECT_EQ(row[0], c.choice);
  }
  // S = 16: new state 4g + q takes predecessors g + 4m.
  std::vector<float> prev(16, 10.0f), bm(64, 0.0f), next(16);
  std::vector<std::uint8_t> row(16);
  prev[2 + 4 * 3] = 1.0f;
  bm[4 * (2 + 4 * 3) + 1] = 0.5f;
  acs_step(prev, bm, next, row);
  EXPECT_EQ(next[4 * 2 + 1], 1.5f);
  EXPECT_EQ(row[4 * 2 + 1], 3);
  EXPECT_EQ(row[4 * 2 + 0], 3);
  EXPECT_EQ(row[4 * 1 + 0], 0);
}

TEST(MlseTrellis, PhaseStepsToDibits) {
  // Steps +45, +135, -135, -45, -45, +45 degrees.
  const std::vector<std::uint8_t> ph{7, 0, 3, 0, 7, 6, 7};
  EXPECT_EQ(phase_steps_to_dibits(ph, -3, -3, 6), (std::vector<std::uint8_t>{0, 1, 2, 3, 3, 0}));
  EXPECT_EQ(phase_steps_to_dibits(ph, 10, 12, 2), (std::vector<std::uint8_t>{2, 3}));
}

TEST(MlseTrellis, TraceBackParityAndTies) {
  TrellisWorkspace ws(1, 1);
  ws.reset(6);  // all survivors 0, equal metrics: start from state 0
  const auto out = trace_back(ws, -3, 6);
  // Time -3 is odd: even phase index; then alternately odd and even.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1}));
  ws.metric = {2.0f, 1.0f, 1.0f, kNan};
  EXPECT_EQ(trace_back(ws, 0, 1), (std::vector<std::uint8_t>{3})) << "lowest of equal minima, state 1";
  ws.metric = {kNan, 5.0f, 1.0f, 3.0f};
  EXPECT_EQ(trace_back(ws, 0, 1), (std::vector<std::uint8_t>{1})) << "a NaN first metric is never replaced";
}

// Phase index of slot time t as the searches return it (times b .. c).
std::vector<std::uint8_t> expected_phases(const testing::SyntheticSlot& s, std::int64_t b, std::int64_t c) {
  std::vector<std::uint8_t> v;
  for (std::int64_t t = b; t <= c; ++t) v.push_back(s.phase(t));
  return v;
}

TEST(MlseTrellis, FixedSearchRecoversANoiselessSlot) {
  const MlseTaps taps = testing::three_tap_channel();
  for (std::size_t L : {2u, 3u})
    for (std::size_t P : {1u, 2u})
      for (std::int64_t tau : {-2, 0, 1}) {
        const auto s = testing::synthetic_slot(taps, std::min<std::size_t>(L, 2), P, tau, 11);
        TrellisWorkspace ws(L, P);
        const auto table = build_output_table(taps, L, P);
        const auto whole = mlse_trellis_fixed(ws, s.x, table, tau, -3, 195);
        ASSERT_EQ(whole.size(), 199u);
        EXPECT_EQ(whole, expected_phases(s, -3, 195)) << "L " << L << " P " << P << " tau " << tau;
        for (std::int64_t blk = 0; blk < 3; ++blk) {
          const auto part = mlse_trellis_fixed(ws, s.x, table, tau, 64 * blk + 11, 64 * blk + 27);
          ASSERT_EQ(part.size(), 17u);
          EXPECT_EQ(part, expected_phases(s, 64 * blk + 11, 64 * blk + 27));
        }
        EXPECT_TRUE(mlse_trellis_fixed(ws, s.x, table, tau, 5, 4).empty());
      }
}

TEST(MlseTrellis, FixedSearchTracksAPhaseRamp) {
  // A slow carrier drift the table knows nothing about is followed by the per-survivor phasors.
  const MlseTaps taps = testing::three_tap_channel();
  const auto s = testing::synthetic_slot(taps, 2, 2, 0, 4, 0.01);
  TrellisWorkspace ws(2, 2);
  const auto got = mlse_trellis_fixed(ws, s.x, build_output_table(taps, 2, 2), 0, -3, 195);
  EXPECT_EQ(got, expected_phases(s, -3, 195));
  for (const auto z : ws.phasor) EXPECT_NEAR(std::abs(z), 1.0f, 0.01f);
}

TEST(MlseTrellis, SingleObservationIgnoresTheSecond) {
  MlseTaps taps = testing::three_tap_channel();
  auto s = testing::synthetic_slot(taps, 2, 1, 0, 8);
  for (std::size_t i = 17; i < s.x.size(); i += 2) s.x[i] = {50.0f, -70.0f};  // never read with P = 1
  TrellisWorkspace ws(2, 1);
  const auto expect = expected_phases(s, -3, 195);
  EXPECT_EQ(mlse_trellis_fixed(ws, s.x, build_output_table(taps, 2, 1), 0, -3, 195), expect);
  const auto clean = mlse_trellis_tracking(ws, s.x, taps, 0, 0.05f, false);
  taps[1][0] = {9.0, 9.0};
  taps[0][4] = {9.0, 9.0};  // beyond L
  EXPECT_EQ(mlse_trellis_tracking(ws, s.x, taps, 0, 0.05f, false), clean);
  EXPECT_EQ(clean, expect);
}

TEST(MlseTracking, FollowsAChannelThatDiffersFromItsStart) {
  const MlseTaps truth = testing::three_tap_channel();
  const auto s = testing::synthetic_slot(truth, 2, 2, 1, 21);
  MlseTaps start = truth;
  start[0][1] *= 0.7;
  start[1][2] = 0.0;
  TrellisWorkspace ws(2, 2);
  const auto got = mlse_trellis_tracking(ws, s.x, start, 1, 0.05f, false);
  ASSERT_EQ(got.size(), 199u);
  const auto expect = expected_phases(s, -3, 195);
  EXPECT_TRUE(std::equal(got.begin() + 10, got.end(), expect.begin() + 10));
}

// Dibits of steps into slot times 1..192 from a 199-phase result.
std::vector<std::uint8_t> dibits_of(const std::vector<std::uint8_t>& phases) {
  return phase_steps_to_dibits(phases, -3, 0, 192);
}

TEST(MlseTracking, ForcingAddsAPenaltyToBranchesAgainstTheSync) {
  const MlseTaps taps = testing::three_tap_channel();
  auto s = testing::synthetic_slot(taps, 2, 2, 0, 31);
  // Transmit all-zero dibits into t = 15 .. 23 instead of block 0's sync: the step into 15 is not forced.
  for (std::int64_t t = 15; t <= 23; ++t)
    s.phases[static_cast<std::size_t>(t + 8)] = static_cast<std::uint8_t>((s.phase(t - 1) + 1) & 7);
  const auto rebuilt = [&](double gain) {
    std::vector<std::complex<float>> x(418);
    for (std::int64_t t = -8; t < 200; ++t)
      for (std::size_t p = 0; p < 2; ++p) {
        const std::int64_t i = 2 * t + 16 + static_cast<std::int64_t>(p);
        if (i < 0 || i >= 418) continue;
        cplx v{};
        for (std::int64_t j = 0; j <= 2 && t - j >= -8; ++j) v += taps[p][static_cast<std::size_t>(j)] * constellation(s.phase(t - j));
        x[static_cast<std::size_t>(i)] = {static_cast<float>(gain * v.real()), static_cast<float>(gain * v.imag())};
      }
    return x;
  };
  const auto x = rebuilt(1.0);
  TrellisWorkspace ws(2, 2);
  const auto free_run = dibits_of(mlse_trellis_tracking(ws, x, taps, 0, 0.01f, false));
  const auto forced = dibits_of(mlse_trellis_tracking(ws, x, taps, 0, 0.01f, true));
  for (std::size_t k = 14; k <= 22; ++k) EXPECT_EQ(free_run[k], 0) << k;
  EXPECT_EQ(forced[14], 0) << "the step into t = 15 is not forced";
  for (std::size_t k = 15; k <= 22; ++k) EXPECT_EQ(forced[k], sync_pattern_a[k - 15]) << k;
  // Blocks 1 and 2 carry their sync anyway.
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(forced[79 + k], sync_pattern_a[k]);
    EXPECT_EQ(forced[143 + k], sync_pattern_b[k]);
  }

  // With 40 times the amplitude a wrong branch costs far more than 1000: the received dibits survive.
  MlseTaps loud = taps;
  for (auto& row : loud)
    for (auto& v : row) v *= 40.0;
  const auto strong = dibits_of(mlse_trellis_tracking(ws, rebuilt(40.0), loud, 0, 0.0001f, true));
  for (std::size_t k = 15; k <= 22; ++k) EXPECT_EQ(strong[k], 0) << k;
}

}  // namespace
}  // namespace orvek::tavel
