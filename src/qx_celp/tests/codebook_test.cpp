#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "qx_celp/mcelp_core/codebook.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {
namespace {

using Vec = std::array<int16_t, 80>;

void add_shape(Vec& v, int pos, int row, int sign) {
  for (int k = 0; k < 20 && pos + k < 80; ++k) v[pos + k] = static_cast<int16_t>(v[pos + k] + sign * tables::pulse_shapes[row][k]);
}

TEST(FixedCodebook, ModeBoundaries) {
  struct Case {
    int index;
    int mode;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {16383, 0}, {16384, 1}, {32767, 1}, {32768, 2}, {39167, 2},
                                         {39168, 3}, {45567, 3}, {45568, 4}, {49047, 4}, {49048, 5}, {65431, 5},
                                         {65535, 5}}) {
    EXPECT_EQ(decode_fixed_codebook(static_cast<uint16_t>(c.index)).mode, c.mode) << c.index;
  }
}

TEST(FixedCodebook, IndicesAboveTheLastDecodeAsTheLast) {
  EXPECT_EQ(decode_fixed_codebook(65535).samples, decode_fixed_codebook(65431).samples);
  EXPECT_EQ(decode_fixed_codebook(65432).samples, decode_fixed_codebook(65431).samples);
  // 65431 = rows 127 and 127 of the two unit-pulse tables.
  Vec expected{};
  for (int e : {-15, -17, 33, 53, 79, 12, -28, 44, 58, 66}) expected[std::abs(e) - 1] = e > 0 ? 8192 : -8192;
  EXPECT_EQ(decode_fixed_codebook(65431).samples, expected);
}

TEST(FixedCodebook, UnitPulseRowsSplitHighAndLowBits) {
  // d = 1 * 128 + 0: row 1 of table A, row 0 of table B.
  Vec expected{};
  for (int e : {-3, -19, 33, -63, 67, -12, 18, -42, 56, 66}) expected[std::abs(e) - 1] = e > 0 ? 8192 : -8192;
  EXPECT_EQ(decode_fixed_codebook(49048 + 128).samples, expected);
}

TEST(FixedCodebook, ModeZeroPositionsAndSigns) {
  // p0 = 3 (sample 15), p1 = 5 (sample 5*2+1+1 = 12), p2 = 14 (sample 5*7+3+0 = 38); signs: pulse 0 added,
  // pulse 1 subtracted, pulse 2 added.
  const int r = (3 * 16 + 5) * 16 + 14;
  const int index = (r << 3) | 0b101;
  Vec expected{};
  add_shape(expected, 15, 0, 1);
  add_shape(expected, 12, 1, -1);
  add_shape(expected, 38, 2, 1);
  EXPECT_EQ(decode_fixed_codebook(static_cast<uint16_t>(index)).samples, expected);
}

TEST(FixedCodebook, PulseNearTheEndIsCut) {
  // Mode 1, p0 = 7: a pulse at sample 70 keeps only the first 10 samples of its shape.
  const int r = (7 * 16 + 0) * 16 + 0;
  const int index = 16384 + ((r << 3) | 0b001);
  const Vec v = decode_fixed_codebook(static_cast<uint16_t>(index)).samples;
  for (int k = 0; k < 10; ++k) EXPECT_EQ(v[70 + k], tables::pulse_shapes[3][k]) << k;
  for (int n = 26; n < 70; ++n) EXPECT_EQ(v[n], 0) << n;
}

TEST(FixedCodebook, ModeFourSecondPulseDigit28IsSample57) {
  const int r = 0 * 29 + 28;
  const int index = 45568 + ((r << 2) | 0b10);
  Vec expected{};
  add_shape(expected, 0, 10, -1);
  add_shape(expected, 57, 11, 1);
  EXPECT_EQ(decode_fixed_codebook(static_cast<uint16_t>(index)).samples, expected);
  // The last index of mode 4: p0 = 29 (sample 58), p1 = 28 (sample 57), both added.
  Vec last{};
  add_shape(last, 58, 10, 1);
  add_shape(last, 57, 11, 1);
  EXPECT_EQ(decode_fixed_codebook(49047).samples, last);
}

TEST(FixedCodebook, TwoPulseModesUseEvenAndOddSamples) {
  // Mode 3, p0 = 39 (sample 78), p1 = 0 (sample 1).
  const int index = 39168 + ((39 * 40 + 0) << 2 | 0b01);
  Vec expected{};
  add_shape(expected, 78, 8, 1);
  add_shape(expected, 1, 9, -1);
  EXPECT_EQ(decode_fixed_codebook(static_cast<uint16_t>(index)).samples, expected);
}

}  // namespace
}  // namespace orvek::qxcelp
