#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "qx_celp/mcelp_core/pitch.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {
namespace {

TEST(PitchLag, FirstSubframe) {
  struct Case {
    int index;
    PitchLag lag;
  };
  for (const Case& c : std::vector<Case>{
           {0, {19, 1}}, {1, {20, -1}}, {2, {20, 0}}, {3, {20, 1}}, {196, {85, -1}}, {197, {85, 0}}, {255, {143, 0}}}) {
    EXPECT_EQ(decode_pitch_lag(c.index), c.lag) << c.index;
  }
}

TEST(PitchLag, SecondSubframe) {
  struct Case {
    int relative;
    int first;
    PitchLag lag;
  };
  for (const Case& c : std::vector<Case>{{0, 143, {133, 1}},  // T_min limited to 134
                                         {0, 25, {19, 1}},    // T_min 20
                                         {0, 26, {20, 1}},    // T_min 21
                                         {2, 60, {55, 0}},    // T_min 55
                                         {31, 60, {65, -1}},
                                         {31, 143, {144, -1}}}) {
    EXPECT_EQ(decode_relative_lag(c.relative, c.first), c.lag) << c.relative << " " << c.first;
  }
}

// An excitation history with a single sample: the adaptive codebook must place it exactly one lag later,
// weighted by the centre tap of the interpolation filter.
TEST(AdaptiveCodebook, IntegerLagCopiesHistoryThroughCentreTap) {
  for (int lag : {20, 40, 79, 143}) {
    std::array<int16_t, 154 + 80> buf{};
    const int p = 154;
    buf[p - lag] = 10000;
    adaptive_codebook(buf.data() + p, {lag, 0});
    const int expected = (2 * 10000 * tables::inter_3l[0] + 32768) >> 16;
    EXPECT_EQ(buf[p], expected) << lag;
  }
}

TEST(AdaptiveCodebook, ConstantHistoryKeepsItsLevelAtEveryFraction) {
  for (int fraction : {-1, 0, 1}) {
    for (int lag : {19, 60, 143}) {
      std::array<int16_t, 154 + 80> buf{};
      buf.fill(1000);
      adaptive_codebook(buf.data() + 154, {lag, fraction});
      for (int n = 0; n < 80; ++n) EXPECT_NEAR(buf[154 + n], 1000, 6) << lag << " " << fraction << " " << n;
    }
  }
}

TEST(Sharpening, OnlySamplesFromLagMinusTenChange) {
  std::array<int16_t, 80> c{};
  c[0] = 8192;
  sharpen_code_vector(c, {40, 0}, 16384);
  for (int n = 1; n < 30; ++n) EXPECT_EQ(c[n], 0) << n;
  EXPECT_NE(c[39], 0);  // reached by the lookahead taps
  const int centre = static_cast<int>((16384LL * 2 * 8192 * tables::inter_3l[0] + (1LL << 29)) >> 30);
  EXPECT_EQ(c[40], centre);
  EXPECT_EQ(c[0], 8192);
}

TEST(Sharpening, RecursesOverUpdatedSamples) {
  std::array<int16_t, 80> c{};
  c[0] = 8192;
  sharpen_code_vector(c, {20, 0}, 16384);
  // The echo at 20 is echoed again at 40 and 60, each time through the centre tap.
  EXPECT_GT(c[20], 6000);
  EXPECT_GT(c[40], 5000);
  EXPECT_GT(c[60], 4000);
  EXPECT_LT(c[60], c[40]);
}

TEST(Sharpening, LagTooLongLeavesVectorAlone) {
  std::array<int16_t, 80> c{};
  c.fill(100);
  const auto before = c;
  sharpen_code_vector(c, {90, 0}, 16384);
  EXPECT_EQ(c, before);
  sharpen_code_vector(c, {89, 1}, 16384);  // L = 80
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace orvek::qxcelp
