/*
 * Checks how a reader's input level is summed up and turned into a log line. measure_block adds a
 * block's power and peak to a ReaderLevelStats, take_counters adds the growth of the source's own
 * counters to the same record, and format_reader_report prints the sums and clears them for the
 * next interval. The tests call these directly on plain values and compare the Japanese report
 * text literally.
 */
#include "engine/input_level.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace orvek::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The sample count takes in the whole block while power and peak come from its start. Each
// measured sample has power 0.5² = 0.25; the outlier at 5000 would have raised the peak to 2.0.
TEST(MeasureBlock, OnlyTheFirst4096SamplesEnterThePowerAndPeak) {
  std::vector<sdr::Iq> block(100'000, sdr::Iq{0.5f, 0.0f});
  block[5000] = sdr::Iq{1.0f, 1.0f};  // beyond the measured part: no effect on the peak
  ReaderLevelStats s;
  measure_block(s, block);
  EXPECT_EQ(s.samples, 100'000u);
  EXPECT_EQ(s.power_count, 4096u);
  EXPECT_DOUBLE_EQ(s.power_sum, 4096 * 0.25);
  EXPECT_FLOAT_EQ(s.peak_power, 0.25f);
}

// One NaN makes the power sum, and so the mean, NaN, while the peak keeps the largest real power:
// 0.25, printed as 10·log10(0.25) = -6.0 dBFS.
TEST(MeasureBlock, NotANumberLeavesThePeakButPoisonsTheMean) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<sdr::Iq> block{{0.5f, 0.0f}, {nan, 0.0f}, {0.1f, 0.0f}};
  ReaderLevelStats s;
  measure_block(s, block);
  EXPECT_FLOAT_EQ(s.peak_power, 0.25f);
  const std::string line = format_reader_report("r", s, seconds(1), 3.0, 0, 0);
  EXPECT_NE(line.find("電力 nan dBFS 最大 -6.0 dBFS"), std::string::npos) << line;
}

TEST(TakeCounters, CumulativeValuesToTheInputGrowthToTheReport) {
  ReaderLevelStats s;
  sdr::SourceCounters prev;
  InputStatus input;
  struct Case {
    sdr::SourceCounters now;
    CounterGrowth growth;
  };
  // The cases run in order, as prev carries over from one to the next. The growths add up to
  // 3+2+0+3 = 8 clipped and 400+600+0+200 = 1200 counted.
  const Case cases[] = {
      {{3, 400, 0.5f}, {3, 400}},
      {{5, 1000, 0.9f}, {2, 600}},
      {{1, 100, 0.1f}, {0, 0}},  // the source restarted its counting
      {{4, 300, 0.2f}, {3, 200}},  // counted from the new value on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(take_counters(s, prev, c.now, input), c.growth);
    EXPECT_EQ(prev, c.now);
    EXPECT_EQ(input.clipped.load(), c.now.clipped);
    EXPECT_EQ(input.samples.load(), c.now.converted);
  }
  EXPECT_EQ(s.clipped, 8u);
  EXPECT_EQ(s.counted, 1200u);
}

TEST(FormatReaderReport, WholeLines) {
  struct Case {
    const char* name;
    ReaderLevelStats stats;
    std::chrono::nanoseconds elapsed;
    double rate;
    std::uint64_t loss, discards;
    const char* line;
  };
  // The percentage is samples over elapsed × rate: 1000 / (60 × 1000) gives 1.7%. A rate or
  // elapsed time of 0 gives 0.0% instead of a division by zero.
  const Case cases[] = {
      {"a full minute of a unit tone", {24'000'000, 4096.0, 4096, 0, 0, 1.0f}, seconds(10), 2'400'000, 0, 0,
       "r1: 10s サンプル 24000000（100.0%） 電力 0.0 dBFS 最大 0.0 dBFS 取りこぼし 0 溢れ 0"},
      {"all zero", {1000, 0.0, 1000, 0, 0, 0.0f}, seconds(60), 1000, 2, 3,
       "r1: 60s サンプル 1000（1.7%） 電力 無信号（全サンプル 0） 取りこぼし 2 溢れ 3"},
      {"nothing measured", {}, seconds(60), 1000, 0, 0, "r1: 60s サンプル 0（0.0%） 電力 なし 取りこぼし 0 溢れ 0"},
      {"clipping", {10, 10.0, 10, 5, 1000, 1.0f}, seconds(5), 2.0, 0, 0,
       "r1: 5s サンプル 10（100.0%） 電力 0.0 dBFS 最大 0.0 dBFS 取りこぼし 0 溢れ 0 飽和 0.50%"},
      {"rate 0", {10, 10.0, 10, 0, 0, 1.0f}, seconds(5), 0.0, 0, 0,
       "r1: 5s サンプル 10（0.0%） 電力 0.0 dBFS 最大 0.0 dBFS 取りこぼし 0 溢れ 0"},
      {"elapsed 0", {10, 10.0, 10, 0, 0, 1.0f}, seconds(0), 10.0, 0, 0,
       "r1: 0s サンプル 10（0.0%） 電力 0.0 dBFS 最大 0.0 dBFS 取りこぼし 0 溢れ 0"},
      {"seconds rounded to nearest", {100, 1.0, 100, 0, 0, 0.01f}, milliseconds(59'500), 0.0, 0, 0,
       "r1: 60s サンプル 100（0.0%） 電力 -20.0 dBFS 最大 -20.0 dBFS 取りこぼし 0 溢れ 0"},
  };
  for (const Case& c : cases) {
    // Formatting clears the stats it is given, so it works on a copy of the case.
    ReaderLevelStats s = c.stats;
    EXPECT_EQ(format_reader_report("r1", s, c.elapsed, c.rate, c.loss, c.discards), c.line) << c.name;
    EXPECT_EQ(s, ReaderLevelStats{}) << c.name << ": the accumulators are cleared";
  }
}

TEST(FormatReaderReport, MeasuredBlocksGiveTheMeanAndPeakInDbfs) {
  // Half the samples at -6 dBFS (amplitude 0.5), half at 0 dBFS: mean 10 log10(0.625) = -2.0.
  std::vector<sdr::Iq> block(2048, sdr::Iq{0.5f, 0.0f});
  block.resize(4096, sdr::Iq{0.0f, 1.0f});
  ReaderLevelStats s;
  measure_block(s, block);
  EXPECT_EQ(format_reader_report("x", s, seconds(1), 4096, 0, 0),
            "x: 1s サンプル 4096（100.0%） 電力 -2.0 dBFS 最大 0.0 dBFS 取りこぼし 0 溢れ 0");
}

}  // namespace
}  // namespace orvek::engine
