/*
 * Checks the spectrum analyzer, the carrier decision made on its bins, and the step that joins the
 * two for a radio block. The analyzer is held against a Python script that reads the same samples
 * from a temporary file, then against properties that need no script, such as exact equality
 * between its two kernels. The carrier tests use hand-made bins, so they do not depend on the
 * transform. The step tests send a block through analyzer, channel flags and event channel, and
 * read the row back from a subscriber.
 */
#include "base/build_paths.h"
#include "engine/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

namespace orvek::engine {
namespace {

using Cf = std::complex<float>;

// The numpy oracle's bins and floor for `block`.
struct Oracle {
  // Stays empty when the script gave no usable output, which the caller's size check turns into a
  // failure.
  std::vector<double> bins;
  double floor = 0.0;
};

// Hands the samples over as raw float pairs and reads back one number per line: the bins in order,
// then the noise floor as the last line.
Oracle numpy_spectrum(const std::vector<Cf>& block) {
  testing::TempFile file("block.f32");
  {
    // The inner scope closes the stream, so the samples are flushed to disk before the script
    // opens the file.
    std::ofstream out(file.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(Cf)));
  }
  const auto lines =
      testing::lines_of(testing::run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                                 "/src/engine/tests/spectrum_reference.py " + file.path().string()));
  Oracle o;
  // Any other number of lines means the script failed or printed something else, so nothing is
  // parsed.
  if (lines.size() != kSpectrumBins + 1) return o;
  for (std::size_t i = 0; i < kSpectrumBins; ++i) o.bins.push_back(std::stod(lines[i]));
  o.floor = std::stod(lines.back());
  return o;
}

// A tone at `bin` bins from the centre (may be fractional), amplitude `amp`.
void add_tone(std::vector<Cf>& x, double bin, double amp, double phase = 0.3) {
  for (std::size_t k = 0; k < x.size(); ++k) {
    // One bin is one turn per 1,024 samples: bin 100 makes 100 full turns in a segment, and a
    // negative bin turns the other way and lands below bin 512. The angle is computed in double,
    // so long blocks keep their phase accuracy.
    const double a = 2.0 * std::numbers::pi * bin * static_cast<double>(k) / 1024.0 + phase;
    x[k] += Cf(static_cast<float>(amp * std::cos(a)), static_cast<float>(amp * std::sin(a)));
  }
}

// Sigma applies to the real and the imaginary part separately, so the mean noise power is
// 2·sigma². The fixed seed repeats the same noise on each run.
void add_noise(std::vector<Cf>& x, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, static_cast<float>(sigma));
  for (auto& v : x) v += Cf(n(rng), n(rng));
}

// One input block for the comparison: n need not be a multiple of 1,024, and tones may be empty
// for noise alone.
struct OracleCase {
  const char* name;
  std::size_t n;
  std::vector<std::pair<double, double>> tones;  // (bin from centre, amplitude)
  double noise;
};

class SpectrumOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(SpectrumOracle, BinsAndFloorMatchNumpy) {
  const OracleCase& c = GetParam();
  std::vector<Cf> block(c.n);
  for (const auto& [bin, amp] : c.tones) add_tone(block, bin, amp);
  if (c.noise > 0) add_noise(block, c.noise, 11);
  SpectrumAnalyzer a;
  a.compute(block);
  const Oracle o = numpy_spectrum(block);
  ASSERT_EQ(o.bins.size(), kSpectrumBins) << "the numpy oracle did not run";
  ASSERT_EQ(a.bins().size(), kSpectrumBins);
  const double top = *std::max_element(o.bins.begin(), o.bins.end());
  int compared = 0;
  for (std::size_t i = 0; i < kSpectrumBins; ++i) {
    // Bins more than 60 dB under the strongest are skipped, because a tiny float rounding error
    // there is a large change in decibels. The bound comes from the script's bins, so a wrong
    // analyzer cannot widen what is skipped.
    if (o.bins[i] < top - 60.0) continue;
    ++compared;
    EXPECT_NEAR(a.bins()[i], o.bins[i], 0.01) << "bin " << i;
  }
  EXPECT_GT(compared, 0);
  EXPECT_NEAR(a.noise_floor(), o.floor, 0.01);
}

// Tones at -300, 0 and 257.5 belong at bins 212, 512 and halfway between 769 and 770; -500 and 511
// reach bins 12 and 1023, close to both ends. The names become test name suffixes, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SpectrumOracle,
    ::testing::Values(OracleCase{"one_tone", 4096, {{100.0, 0.5}}, 0.0},
                      OracleCase{"tones_and_noise", 262144, {{-300.0, 0.2}, {0.0, 0.05}, {257.5, 0.1}}, 0.01},
                      OracleCase{"noise", 65536, {}, 0.1},
                      // One segment: 24 samples padded with zeros; 476 samples past it left out.
                      OracleCase{"short_1000", 1000, {{-17.25, 0.4}}, 0.001},
                      OracleCase{"partial_1500", 1500, {{33.0, 0.4}}, 0.001},
                      OracleCase{"tail_5000", 5000, {{-500.0, 1.0}, {511.0, 0.3}}, 0.002}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpectrumBlocks, ShortAndPartialBlocksUseOneSegment) {
  // 1,500 samples: the first 1,024 alone count, so a tail of any size changes nothing.
  std::vector<Cf> base(1024);
  add_tone(base, 40.0, 0.5);
  std::vector<Cf> longer = base;
  // The tail is 200 times the tone's amplitude, so even one sample read from it would break the
  // exact comparison below.
  longer.resize(1500, Cf(100.0f, -100.0f));
  SpectrumAnalyzer a, b;
  a.compute(base);
  b.compute(longer);
  EXPECT_EQ(a.bins(), b.bins());
  // 1,000 samples: the same as 1,024 with the last 24 zero.
  std::vector<Cf> shorter(base.begin(), base.begin() + 1000), padded = shorter;
  padded.resize(1024);
  a.compute(shorter);
  b.compute(padded);
  EXPECT_EQ(a.bins(), b.bins());
}

// Equality is exact, not within a tolerance: the vector path must round and add in a way that
// gives the same floats as the plain one. The lengths cover a padded segment, a block that is not
// a multiple of 1,024, and a large even one.
TEST(SpectrumBlocks, VectorKernelsGiveThePlainLoopsBits) {
  for (std::size_t n : {std::size_t{1000}, std::size_t{5000}, std::size_t{262144}}) {
    std::vector<Cf> x(n);
    add_tone(x, 123.4, 0.7);
    add_noise(x, 0.05, 9);
    SpectrumAnalyzer plain(false), vec(true);
    plain.compute(x);
    vec.compute(x);
    EXPECT_EQ(plain.bins(), vec.bins()) << n;
    EXPECT_EQ(plain.noise_floor(), vec.noise_floor()) << n;
  }
}

// Zero power has no finite logarithm, so the analyzer must hold its bins at -120 dB. An empty
// block counts as silence too and still yields a full set of bins.
TEST(SpectrumBlocks, ZeroBlockGivesTheFloorEverywhere) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1024}, std::size_t{262144}}) {
    SpectrumAnalyzer a;
    a.compute(std::vector<Cf>(n));
    ASSERT_EQ(a.bins().size(), kSpectrumBins);
    for (float b : a.bins()) ASSERT_EQ(b, -120.0f) << n;
    EXPECT_EQ(a.noise_floor(), -120.0f);
  }
}

// Periodic means the cosine is divided by 1,024, not 1,023: the peak is exactly on sample 512, and
// the last sample is about 0.0000094 instead of zero. The tolerance is small enough to tell these
// apart.
TEST(SpectrumBlocks, WindowIsPeriodicHann) {
  SpectrumAnalyzer a;
  EXPECT_EQ(a.window()[0], 0.0f);
  EXPECT_EQ(a.window()[512], 1.0f);
  EXPECT_EQ(a.window()[256], a.window()[768]);
  EXPECT_NEAR(a.window()[1023], 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 1023.0 / 1024.0), 1e-7);
}

// The bins run from the lowest frequency to the highest with the centre at 512, so a tone 10 bins
// up is at 522. The window spreads each tone into its neighbours, but the middle one stays the
// largest.
TEST(SpectrumBlocks, ZeroFrequencyLandsOnBin512) {
  std::vector<Cf> dc(2048, Cf(0.25f, -0.25f));
  SpectrumAnalyzer a;
  a.compute(dc);
  const auto top = std::max_element(a.bins().begin(), a.bins().end()) - a.bins().begin();
  EXPECT_EQ(top, 512);
  // A tone 10 bins above the centre.
  std::vector<Cf> tone(2048);
  add_tone(tone, 10.0, 0.5);
  a.compute(tone);
  EXPECT_EQ(std::max_element(a.bins().begin(), a.bins().end()) - a.bins().begin(), 522);
}

// Index 256 leaves a quarter of the 1,024 bins below the floor. Carriers can therefore fill up to
// 767 bins before the floor has to be taken from one of them.
TEST(SpectrumBlocks, NoiseFloorIsThe257thSmallestInTotalOrder) {
  std::vector<Cf> x(1024);
  add_noise(x, 0.1, 3);
  SpectrumAnalyzer a;
  a.compute(x);
  std::vector<float> sorted = a.bins();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(a.noise_floor(), sorted[256]);
  // A NaN sample reaches every bin; the sort still ends (total order) and the floor says so.
  x[5] = Cf(std::numeric_limits<float>::quiet_NaN(), 0.0f);
  a.compute(x);
  EXPECT_TRUE(std::isnan(a.bins()[0]));
  EXPECT_TRUE(std::isnan(a.noise_floor()));
}

// ---- carrier detection ----

struct BandCase {
  double rate;
  std::int64_t width;  // bins averaged
};

// Bin spacing is rate / 1,024, so the band covers more bins as the rate falls: 1 kHz spacing gives
// 2 bins on each side, about 244 Hz gives 6, and about 19.5 kHz leaves the centre bin alone.
TEST(CarrierBand, WidthFollowsTheSampleRate) {
  for (const BandCase c : {BandCase{2'400'000, 3}, BandCase{1'024'000, 5}, BandCase{250'000, 13},
                           BandCase{2'048'000, 3}, BandCase{20'000'000, 1}}) {
    const CarrierBand b = carrier_band(158'000'000, 158'000'000, c.rate);
    EXPECT_EQ(b.hi - b.lo + 1, c.width) << c.rate;
    EXPECT_EQ(b.lo + b.hi, 1024) << "centred on bin 512 at " << c.rate;
  }
}

// The offset has to be signed although the frequencies are not: 157.9 - 158 MHz is -100 bins. In
// the half-bin case both ends round up, 510.5 to 511 and 514.5 to 515, so the width stays 5.
TEST(CarrierBand, OffsetsBelowTheCentreAreNegative) {
  // 1 kHz bins: 100 kHz below the centre is bin 412; above, bin 612.
  EXPECT_EQ(carrier_band(157'900'000, 158'000'000, 1'024'000), (CarrierBand{410, 414}));
  EXPECT_EQ(carrier_band(158'100'000, 158'000'000, 1'024'000), (CarrierBand{610, 614}));
  // Half-bin centres round away from zero: c = 512.5 ± 2.
  EXPECT_EQ(carrier_band(158'000'500, 158'000'000, 1'024'000), (CarrierBand{511, 515}));
}

std::vector<float> flat_bins(float level) { return std::vector<float>(kSpectrumBins, level); }

TEST(CarrierReading, MarginOfFiveDecibelsCounts) {
  const std::uint64_t center = 158'000'000, freq = 158'100'000;  // bins 610 … 614 at 1.024 MS/s
  struct Case {
    float band_db;
    bool present;
  };
  // The margin is inclusive: exactly 5 dB over the floor is a carrier, 4.99 dB is not.
  for (const Case c : {Case{5.0f, true}, Case{4.99f, false}, Case{0.0f, false}, Case{30.0f, true}}) {
    std::vector<float> bins = flat_bins(0.0f);
    for (int k = 610; k <= 614; ++k) bins[static_cast<std::size_t>(k)] = c.band_db;
    EXPECT_EQ(read_carrier(bins, 0.0f, freq, center, 1'024'000), (CarrierReading{true, c.present})) << c.band_db;
  }
  // The mean is linear: one bin 20 dB up among five gives 10·log10((100 + 4) / 5) = 13.2 dB.
  std::vector<float> bins = flat_bins(0.0f);
  // Averaging the decibel values instead would give 20 / 5 = 4 dB and fail both floors; the linear
  // mean is 5.2 dB over the first and 4.7 dB over the second.
  bins[612] = 20.0f;
  EXPECT_TRUE(read_carrier(bins, 8.0f, freq, center, 1'024'000).present);
  EXPECT_FALSE(read_carrier(bins, 8.5f, freq, center, 1'024'000).present);
}

// The band is 5 bins wide here, so -511 kHz (bin 1) needs bin -1 and +510 kHz (bin 1022) needs bin
// 1024, while -510 and +509 kHz just fit and read the flat floor as no carrier. Frequencies far
// outside and a rate of zero, which has no bin spacing, take the same way out instead of becoming
// an index.
TEST(CarrierReading, BandPastEitherEdgeCountsAsCarrier) {
  const std::vector<float> bins = flat_bins(-120.0f);
  const std::uint64_t center = 158'000'000;
  // 1 kHz bins: bin 0 is 512 kHz below the centre, bin 1023 511 kHz above.
  EXPECT_EQ(read_carrier(bins, -120.0f, center - 511'000, center, 1'024'000), (CarrierReading{true, true}));
  EXPECT_EQ(read_carrier(bins, -120.0f, center + 510'000, center, 1'024'000), (CarrierReading{true, true}));
  EXPECT_EQ(read_carrier(bins, -120.0f, center - 510'000, center, 1'024'000), (CarrierReading{true, false}));
  EXPECT_EQ(read_carrier(bins, -120.0f, center + 509'000, center, 1'024'000), (CarrierReading{true, false}));
  EXPECT_EQ(read_carrier(bins, -120.0f, 0, center, 1'024'000), (CarrierReading{true, true}));
  EXPECT_EQ(read_carrier(bins, -120.0f, UINT64_MAX, center, 1'024'000), (CarrierReading{true, true}));
  EXPECT_EQ(read_carrier(bins, -120.0f, center, center, 0.0), (CarrierReading{true, true}));
}

// Converting a double outside the target's range to an integer is undefined in C++, so negative,
// huge and NaN rates need their own results before the cast.
TEST(SpanHz, DropsTheFractionAndSaturates) {
  EXPECT_EQ(span_hz_of(2'048'000.7), 2'048'000u);
  EXPECT_EQ(span_hz_of(250'000.0), 250'000u);
  EXPECT_EQ(span_hz_of(5e9), 4'294'967'295u);
  EXPECT_EQ(span_hz_of(-1.0), 0u);
  EXPECT_EQ(span_hz_of(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(span_hz_of(std::numeric_limits<double>::infinity()), 4'294'967'295u);
}

// ---- the step ----

struct StepChannel {
  std::uint64_t freq_hz;
  bool measured = false;
  bool present = false;
};

// The views point into chs, so it must neither grow nor go away while they are in use.
std::vector<SpectrumChannel> views(std::vector<StepChannel>& chs) {
  std::vector<SpectrumChannel> v;
  for (auto& c : chs) v.push_back({c.freq_hz, &c.measured, &c.present});
  return v;
}

TEST(SpectrumStep, PublishesTheRowAndSetsFlags) {
  EngineEventSender events(16);
  auto rx = events.subscribe();
  const std::uint64_t center = 158'000'000;
  const double rate = 1'024'000;
  // With 1 kHz bins these are bins 612 and 312, and one at -88 that is outside the spectrum.
  std::vector<StepChannel> chs{{center + 100'000}, {center - 200'000}, {center - 600'000}};
  std::vector<Cf> block(262144);
  add_tone(block, 100.0, 0.5);  // at the first channel
  add_noise(block, 0.001, 5);
  SpectrumAnalyzer a;
  spectrum_step(a, block, center, rate, views(chs), 1, "r1", events);
  EXPECT_TRUE(chs[0].measured && chs[0].present);
  EXPECT_TRUE(chs[1].measured);
  EXPECT_FALSE(chs[1].present);
  EXPECT_TRUE(chs[2].measured && chs[2].present) << "outside the spectrum";

  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto* row = std::get_if<WaterfallEvent>(&**got);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->radio_id, "r1");
  EXPECT_EQ(row->seq, 1u);
  EXPECT_EQ(row->center_hz, center);
  EXPECT_EQ(row->span_hz, 1'024'000u);
  ASSERT_EQ(row->bins.size(), kSpectrumBins);
  EXPECT_EQ(std::max_element(row->bins.begin(), row->bins.end()) - row->bins.begin(), 612);
  EXPECT_TRUE(a.bins().empty()) << "the bins are handed over, not copied";

  // A quiet block never clears a carrier seen earlier; the next row carries the caller's counter.
  spectrum_step(a, std::vector<Cf>(4096), center, rate, views(chs), 2, "r1", events);
  // The step only raises flags; clearing them for a new measurement is the caller's job.
  EXPECT_TRUE(chs[0].present);
  got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<WaterfallEvent>(**got).seq, 2u);
  EXPECT_EQ(std::get<WaterfallEvent>(**got).bins, flat_bins(-120.0f));
}

// Bins and floor are all -120 dB, so the margin is 0 dB: the channels count as measured, but no
// carrier is reported.
TEST(SpectrumStep, ZeroBlockMeasuresWithoutCarrier) {
  EngineEventSender events(4);  // nobody subscribes: the row is dropped quietly
  std::vector<StepChannel> chs{{158'000'000}, {158'300'000}};
  SpectrumAnalyzer a;
  spectrum_step(a, std::vector<Cf>(262144), 158'000'000, 2'048'000, views(chs), 1, "r", events);
  for (const auto& c : chs) {
    EXPECT_TRUE(c.measured);
    EXPECT_FALSE(c.present);
  }
}

}  // namespace
}  // namespace orvek::engine
