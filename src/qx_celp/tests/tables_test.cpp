// The codec data whose values are fixed by the codec itself; the rest of each table is trained data.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp::tables {
namespace {

using Row10 = std::array<int16_t, 10>;
using Row5f = std::array<float, 5>;
using Row5 = std::array<int8_t, 5>;

// The entries are LSFs in Q13 radians. The first two rows and the last one are pinned, so a table
// shifted by a row would fail here.
TEST(CodecTables, FirstStageRowsTheCodecDefines) {
  EXPECT_EQ(lsf_stage1[0], (Row10{1409, 2036, 3244, 5538, 8946, 11656, 14577, 16708, 19393, 22340}));
  EXPECT_EQ(lsf_stage1[1], (Row10{1597, 2259, 3992, 6581, 9632, 12395, 14010, 15330, 18068, 21430}));
  EXPECT_EQ(lsf_stage1[127], (Row10{3749, 6051, 9898, 11932, 14895, 16660, 18712, 19970, 21308, 22040}));
}

// The ten LSF corrections are split into two tables of five. EXPECT_EQ on floats is exact, so the
// table constants must round to the same float values as these literals.
TEST(CodecTables, SecondStageRowsTheCodecDefines) {
  EXPECT_EQ(lsf_stage2_low[0], (Row5f{-155.542f, -194.296f, -277.864f, -253.170f, -617.631f}));
  EXPECT_EQ(lsf_stage2_high[0], (Row5f{-239.597f, -635.458f, 22.240f, -452.036f, -156.225f}));
}

// The index combines two gain indices as 16 * a + b: entry 1 is a = 0, b = 1, entry 16 is a = 1, b
// = 0, and entry 127 is a = 7, b = 15, the last pair.
TEST(CodecTables, GainEntriesTheCodecDefines) {
  struct Entry {
    int v;
    float pitch;
    float log;
  };
  for (const Entry& e : std::vector<Entry>{{0, 15302.656f, 8.0756f}, {1, 14234.419f, 7.9748f},
                                           {16, 17316.25f, 7.3458f}, {127, 2025.062f, 6.125f}}) {
    EXPECT_EQ(pitch_gain[e.v], e.pitch) << e.v;
    EXPECT_EQ(log_correction[e.v], e.log) << e.v;
  }
}

// In both rows the four weights fall steadily and add up to 1 within float rounding, for example
// 0.46 + 0.34615 + 0.13846 + 0.05538. An edit to one weight would upset that balance.
TEST(CodecTables, PredictionCoefficients) {
  EXPECT_EQ(lsf_prediction[0], (std::array<float, 4>{0.78f, 0.1257142871618271f, 0.06285714358091354f,
                                                      0.03142857179045677f}));
  EXPECT_EQ(lsf_prediction[1], (std::array<float, 4>{0.46f, 0.3461538553237915f, 0.13846154510974884f,
                                                      0.05538461357355118f}));
}

// The reset LSFs are evenly spaced at i * pi / 11, and the LSPs are their cosines in Q15. They
// stay within 2 of the exact values: cos(2 * pi / 11) * 32768 is about 27566, against 27568 here.
// The second half mirrors the first with the sign changed.
TEST(CodecTables, ResetValues) {
  EXPECT_EQ(lsf_reset, (Row10{2340, 4679, 7019, 9359, 11698, 14038, 16377, 18717, 21057, 23396}));
  EXPECT_EQ(lsp_reset, (Row10{31441, 27568, 21460, 13612, 4663, -4663, -13612, -21460, -27568, -31441}));
}

// The magnitude of an entry is a sample position counted from 1, which lets even the first sample
// carry a sign. In the first row of table A, -43 is a negative entry for sample 42.
TEST(CodecTables, UnitPulseRowsTheCodecDefines) {
  EXPECT_EQ(pulse_rows_a[0], (Row5{1, 17, -43, -61, 71}));
  EXPECT_EQ(pulse_rows_a[1], (Row5{-3, -19, 33, -63, 67}));
  EXPECT_EQ(pulse_rows_a[127], (Row5{-15, -17, 33, 53, 79}));
  EXPECT_EQ(pulse_rows_b[0], (Row5{-12, 18, -42, 56, 66}));
  EXPECT_EQ(pulse_rows_b[1], (Row5{-4, 26, 44, -60, 68}));
  EXPECT_EQ(pulse_rows_b[127], (Row5{12, -28, 44, 58, 66}));
}

// Every row keeps the layout of the defined rows: one pulse in each 16-sample track, table A on even samples
// (odd entries), table B on odd samples (even entries), so no two pulses of a row collide.
TEST(CodecTables, UnitPulseRowsKeepOnePulsePerTrack) {
  for (int row = 0; row < 128; ++row) {
    for (int k = 0; k < 5; ++k) {
      // The sign is free, so only the magnitude is tested. Track k covers magnitudes 16 * k + 1 to
      // 16 * k + 16; for k = 4 that is 65 to 80, which holds the 71 of row 0 in table A.
      const int a = std::abs(pulse_rows_a[row][k]);
      const int b = std::abs(pulse_rows_b[row][k]);
      EXPECT_TRUE(a > 16 * k && a <= 16 * (k + 1) && a % 2 == 1) << "A row " << row;
      EXPECT_TRUE(b > 16 * k && b <= 16 * (k + 1) && b % 2 == 0) << "B row " << row;
    }
  }
}

// All 12 shapes of 20 samples are pinned, not just a few rows, so any change to this table has to
// be made here too. Comparing row by row makes a failure name the row.
TEST(CodecTables, PulseShapes) {
  const std::array<std::array<int16_t, 20>, 12> expected{{
      {{6371, 622, 385, -1, -340, 473, -992, 15, -969, -172, -531, -408, -43, -972, 326, -838, 164, -694, -363, -607}},
      {{7184, 1030, -942, 432, -1071, 697, -832, 1, -697, -251, -180, -543, 55, -1216, 338, -764, 99, -474, -457, -482}},
      {{7211, 831, -1146, 529, -879, 581, -713, -77, -700, -390, -187, -497, 43, -1161, 196, -718, 18, -440, -486, -452}},
      {{3132, 1597, 1378, 532, 527, 37, -351, -560, -817, -765, -775, -722, -593, -782, -533, -708, -347, -500, -297, -449}},
      {{3344, 2205, 1569, 693, 483, 94, -185, -407, -632, -749, -897, -800, -725, -868, -616, -658, -349, -460, -270, -516}},
      {{3509, 2271, 1220, 551, 214, -79, -295, -542, -772, -851, -934, -853, -589, -771, -416, -596, -397, -419, -294, -431}},
      {{5617, 3661, -2169, 65, -565, -1217, -184, -1488, -317, -1142, -664, -490, -741, -445, -565, 210, -280, 560, -6, 547}},
      {{6589, 2665, -2734, 336, -1105, -1112, -170, -1464, -36, -1258, -334, -405, -497, -308, -421, 435, -349, 739, -91, 603}},
      {{8279, -6203, -4650, 2742, -3521, 865, -418, -1068, 1310, -1447, 1674, -550, 1089, 16, 801, 823, -282, 1445, -758, 1069}},
      {{7352, -343, -1387, 1320, -1951, 42, -1130, -886, -470, -1239, -90, -996, -30, -800, 233, -205, -29, 520, -157, 650}},
      {{7335, 3101, -8513, -1301, -10, -3365, 1713, -2001, 735, -101, -490, 1421, -550, 1376, -279, 1575, -121, 899, 348, 144}},
      {{4463, 1737, 411, 970, -320, 34, -798, -785, -969, -1239, -762, -1112, -454, -886, -236, -417, -206, 77, -238, 181}},
  }};
  for (int row = 0; row < 12; ++row) EXPECT_EQ(pulse_shapes[row], expected[row]) << "row " << row;
}

TEST(CodecTables, CosineTablesOfTheLsfToLspConversion) {
  // The exact value 32768 does not fit in int16_t, so the first entry is 32767. That is also why
  // the loop below starts at 1.
  EXPECT_EQ(table2[0], 32767);
  EXPECT_EQ(table2[1], 32729);
  EXPECT_EQ(table2[2], 32610);
  // A slope is 16 times the step between neighbouring cosines, taken before rounding: 16 * 32768 *
  // (cos(pi / 64) - 1) is about -631.5, giving -632. The rounded table entries would not reproduce
  // these numbers exactly.
  EXPECT_EQ(slope_cos[0], -632);
  EXPECT_EQ(slope_cos[1], -1893);
  EXPECT_EQ(slope_cos[2], -3150);
  for (int i = 1; i < 64; ++i) {
    EXPECT_EQ(table2[i], std::lround(32768.0 * std::cos(i * M_PI / 64))) << i;
  }
}

// Trained LSF rows must be usable spectra: ascending and inside (0, pi).
TEST(CodecTables, FirstStageRowsAreOrderedFrequencies) {
  for (int row = 0; row < 128; ++row) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_GT(lsf_stage1[row][i], 0) << row;
      // The bound is pi in Q13: 3.14159 * 8192 is about 25736.
      EXPECT_LT(lsf_stage1[row][i], 25736) << row;
      if (i > 0) {
        // The comparison is strict, so two equal neighbouring frequencies fail as well.
        EXPECT_GT(lsf_stage1[row][i], lsf_stage1[row][i - 1]) << row;
      }
    }
  }
}

}  // namespace
}  // namespace orvek::qxcelp::tables
