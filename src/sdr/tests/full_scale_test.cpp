// Each sample format's clip and peak rule, and the byte conversion of the 8-bit sources.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sdr/chunker.h"
#include "sdr/full_scale.h"

namespace orvek::sdr {
namespace {

// The expected values follow (b - 127.5) / 127.5, which equals (2b - 255) / 255: byte 200 gives
// 145/255 and byte 128 gives 1/255. No byte lands on zero, because the middle falls between 127
// and 128.
TEST(ConvertU8, WorkedVectors) {
  struct Case {
    std::uint8_t i, q;
    Iq sample;
    std::uint64_t clipped;
    float peak;
  };
  const Case cases[] = {
      {0, 255, {-1.0f, 1.0f}, 1, 1.0f},
      {255, 255, {1.0f, 1.0f}, 1, 1.0f},
      {128, 127, {1.0f / 255.0f, -1.0f / 255.0f}, 0, 1.0f / 255.0f},
      {1, 254, {-253.0f / 255.0f, 253.0f / 255.0f}, 0, 253.0f / 255.0f},
      {0, 128, {-1.0f, 1.0f / 255.0f}, 1, 1.0f},
      {200, 255, {145.0f / 255.0f, 1.0f}, 1, 1.0f},
  };
  for (const auto& c : cases) {
    const std::uint8_t b[2] = {c.i, c.q};
    // Starts outside the range of -1 to 1, so a sample that was never written cannot pass.
    Iq out{9.0f, 9.0f};
    const ClipPeak r = convert_u8_iq(b, std::span(&out, 1));
    EXPECT_EQ(out, c.sample) << int(c.i) << "," << int(c.q);
    EXPECT_EQ(r, (ClipPeak{c.clipped, c.peak})) << int(c.i) << "," << int(c.q);
  }
  EXPECT_EQ(convert_u8_iq({}, {}), (ClipPeak{0, 0.0f}));
  // A trailing odd byte is no pair.
  const std::uint8_t odd[1] = {0};
  EXPECT_EQ(convert_u8_iq(odd, {}), (ClipPeak{0, 0.0f}));
}

// The vector path against the formula byte by byte, at every length around its 16-pair steps.
TEST(ConvertU8, EveryLengthMatchesTheFormulaAndCounts) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255), calm(90, 160);
  // 70 pairs are four steps of 16 and six more, so each remainder from 0 to 15 occurs, also with
  // no full step before it.
  for (std::size_t pairs = 0; pairs <= 70; ++pairs) {
    for (int trial = 0; trial < 4; ++trial) {
      // Odd trials add one unpaired byte, which must change neither the count nor the peak.
      std::vector<std::uint8_t> b(2 * pairs + (trial & 1));
      // The first two trials stay within 90 to 160, where nothing clips and the peak is at most
      // 75/255. Over the full byte range a long buffer soon comes near peak 1, which could hide a
      // wrong maximum.
      for (auto& v : b) v = static_cast<std::uint8_t>(trial < 2 ? calm(rng) : byte(rng));
      std::vector<Iq> out(pairs);
      const ClipPeak r = convert_u8_iq(b, out);
      std::uint64_t clipped = 0;
      int level = 0;
      for (std::size_t k = 0; k < pairs; ++k) {
        const int i = b[2 * k], q = b[2 * k + 1];
        ASSERT_EQ(out[k], (Iq{(static_cast<float>(i) - 127.5f) / 127.5f, (static_cast<float>(q) - 127.5f) / 127.5f}));
        clipped += (i == 0 || i == 255 || q == 0 || q == 255) ? 1 : 0;
        // |2b - 255| is twice the distance from the middle as a whole number, 1 to 255, so the
        // maximum is exact and a single division gives the peak.
        level = std::max({level, std::abs(2 * i - 255), std::abs(2 * q - 255)});
      }
      ASSERT_EQ(r.clipped, clipped) << pairs;
      ASSERT_EQ(r.peak, pairs ? static_cast<float>(level) / 255.0f : 0.0f) << pairs;
    }
  }
}

// Every byte value through the vector path, in both halves of a pair: the same bits as the division.
TEST(ConvertU8, EveryByteValueGivesTheQuotientsBits) {
  std::vector<std::uint8_t> b(512);
  for (std::size_t k = 0; k < 256; ++k) {
    // Value k sits at index k and at 511 - k. One of these is even and the other odd, so each
    // value is converted once as a real and once as an imaginary part.
    b[k] = static_cast<std::uint8_t>(k);
    b[511 - k] = static_cast<std::uint8_t>(k);
  }
  std::vector<Iq> out(256);
  (void)convert_u8_iq(b, out);
  for (std::size_t k = 0; k < 512; ++k) {
    const float want = (static_cast<float>(b[k]) - 127.5f) / 127.5f;
    const float got = k % 2 ? out[k / 2].imag() : out[k / 2].real();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << "byte " << int{b[k]};
  }
}

TEST(ConvertU8, ClippedPairCountedOnceAndOnlyAsManyAsTheOutputHolds) {
  std::vector<std::uint8_t> b(64, 128);
  b[2] = 0;
  b[3] = 255;   // pair 1: both parts at full scale, one clipped pair
  b[40] = 255;  // pair 20
  std::vector<Iq> out(32);
  EXPECT_EQ(convert_u8_iq(b, out).clipped, 2u);
  // Ten outputs cover bytes 0 to 19, so the clip in pair 20 is out of reach and only pair 1
  // counts.
  std::vector<Iq> shorter(10);
  EXPECT_EQ(convert_u8_iq(b, shorter), (ClipPeak{1, 1.0f}));
}

TEST(FloatFullScale, HackRfAndFloat32Rules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    FloatFullScale rule;
    std::vector<Iq> samples;
    ClipPeak want;
  };
  // For HackRF the full scale is 127/128 = 0.9921875: a part of 0.5 gives the peak 0.5 /
  // 0.9921875, and -1.0, which lies beyond it, is held at 1. A NaN part neither clips nor raises
  // the peak, while the other part of its pair still counts.
  const Case cases[] = {
      {kHackRfFullScale, {{0.9921875f, 0.0f}}, {1, 1.0f}},
      {kHackRfFullScale, {{0.0f, -0.9921875f}, {-1.0f, 1.0f}}, {2, 1.0f}},
      {kHackRfFullScale, {{0.5f, -0.25f}}, {0, 0.5f / 0.9921875f}},
      {kHackRfFullScale, {{0.984375f, 0.1f}}, {0, 0.984375f / 0.9921875f}},  // 126/128: not yet clipped
      {kFloat32FullScale, {{0.999f, 0.0f}, {0.0f, 0.998f}}, {1, 0.999f}},
      {kFloat32FullScale, {{1.5f, -2.0f}}, {1, 1.0f}},
      {kFloat32FullScale, {{0.25f, -0.75f}, {0.5f, 0.1f}}, {0, 0.75f}},
      {kFloat32FullScale, {{nan, 0.5f}, {0.25f, nan}}, {0, 0.5f}},
      {kFloat32FullScale, {}, {0, 0.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(measure_float_iq(c.samples, c.rule), c.want);
}

// The plain rule, sample by sample.
ClipPeak plain_measure(std::span<const Iq> samples, FloatFullScale rule) {
  ClipPeak r;
  float top = 0.0f;
  for (const Iq& s : samples) {
    const float i = std::fabs(s.real()), q = std::fabs(s.imag());
    if (i >= rule.clip_at || q >= rule.clip_at) ++r.clipped;
    // A comparison with NaN is false, so NaN never becomes the maximum, nor does it clip above. An
    // infinite part does both, and the cap below turns its peak into 1.
    if (i > top) top = i;
    if (q > top) top = q;
  }
  r.peak = std::min(top / rule.full_scale, 1.0f);
  return r;
}

TEST(FloatFullScale, EveryLengthAndValueMatchesThePlainRule) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.2f, 1.2f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -0.0f, 0.999f, -0.999f, 0.99899995f};
  for (std::size_t n = 0; n < 70; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<Iq> s(n);
      for (Iq& x : s) {
        auto pick = [&] { return rng() % 8 == 0 ? specials[rng() % std::size(specials)] : value(rng); };
        x = Iq(pick(), pick());
      }
      for (FloatFullScale rule : {kFloat32FullScale, kHackRfFullScale})
        EXPECT_EQ(measure_float_iq(s, rule), plain_measure(s, rule)) << n;
    }
  }
}

TEST(Counters, ConversionsAccumulateAndKeepTheLargerPeak) {
  SourceCounters c;
  count_conversion(c, 100, {3, 0.5f});
  count_conversion(c, 50, {0, 0.25f});
  EXPECT_EQ(c, (SourceCounters{3, 150, 0.5f}));
  // A NaN peak leaves the stored 0.5 alone, but its clipped pair and its 10 samples are still
  // added.
  count_conversion(c, 10, {1, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(c, (SourceCounters{4, 160, 0.5f}));
  count_conversion(c, 1, {1, 1.0f});
  EXPECT_EQ(c, (SourceCounters{5, 161, 1.0f}));
}

}  // namespace
}  // namespace orvek::sdr
