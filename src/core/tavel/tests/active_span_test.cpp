#include "core/tavel/uplink/active_span.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tavel/test_support/uplink_signal.h"

namespace orvek::tavel {
namespace {

// A block of `blocks` 384-sample blocks at level 1, with the listed blocks at level 10.
std::vector<std::complex<float>> blocks_with_loud(std::size_t blocks, std::vector<std::size_t> loud,
                                                  std::size_t extra = 0, float quiet = 1.0f) {
  std::vector<std::complex<float>> x(blocks * 384 + extra, {quiet, 0.0f});
  for (std::size_t b : loud)
    for (std::size_t i = b * 384; i < (b + 1) * 384; ++i) x[i] = {0.0f, 10.0f};
  return x;
}

struct Case {
  const char* name;
  std::size_t blocks;
  std::vector<std::size_t> loud;
  std::vector<ActiveSpan> expected;
};

// The runs, their padding and merging, on a steady background and on silence (a floor of exactly zero, where
// a block's own samples say whether it carries energy).
TEST(FindActiveSpans, RunsPaddingAndMerging) {
  const Case cases[] = {
      {"one loud block is too short", 60, {30}, {}},
      {"two adjacent loud blocks", 60, {30, 31}, {{30 * 384 - 5760, 32 * 384 + 3840}}},
      {"two quiet blocks inside a run", 60, {30, 33}, {{30 * 384 - 5760, 34 * 384 + 3840}}},
      {"three quiet blocks split the run", 60, {30, 34}, {}},
      {"run at the start", 60, {0, 1}, {{0, 2 * 384 + 3840}}},
      {"run at the end", 60, {58, 59}, {{58 * 384 - 5760, 60 * 384}}},
      // Second run's padded start equals the first run's padded end: merged.
      {"touching runs merge", 80, {20, 21, 47, 48}, {{20 * 384 - 5760, 49 * 384 + 3840}}},
  };
  for (const float quiet : {1.0f, 0.0f}) {
    for (const auto& c : cases)
      EXPECT_EQ(find_active_spans(blocks_with_loud(c.blocks, c.loud, 0, quiet)), c.expected)
          << c.name << (quiet == 0.0f ? " on silence" : "");
  }
  // The touching case really touches: 22·384 + 3840 = 47·384 − 5760.
  static_assert(22 * 384 + 3840 == 47 * 384 - 5760);
}

TEST(FindActiveSpans, DegenerateInputGivesNoSpan) {
  EXPECT_TRUE(find_active_spans(std::vector<std::complex<float>>(383, {5.0f, 0.0f})).empty());
  // One block: its level is its own floor and never twice itself.
  EXPECT_TRUE(find_active_spans(std::vector<std::complex<float>>(384, {5.0f, 0.0f})).empty());
  EXPECT_TRUE(find_active_spans(std::vector<std::complex<float>>(384 * 20)).empty());
  auto nan = blocks_with_loud(20, {5, 6});
  for (auto& v : nan) v = {std::nanf(""), 0.0f};
  EXPECT_TRUE(find_active_spans(nan).empty());
  auto inf = blocks_with_loud(20, {});
  for (auto& v : inf) v = {std::numeric_limits<float>::infinity(), 0.0f};
  EXPECT_TRUE(find_active_spans(inf).empty());
}

TEST(ActivityThreshold, TwiceTheLevelOneSixteenthUp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<float> levels;
    float threshold;  // NaN: none
  };
  std::vector<float> ramp(32);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[(i * 7) % 32] = static_cast<float>(i);  // shuffled 0..31
  std::vector<float> busy(32, 9.0f);
  busy[5] = busy[20] = 1.0f;  // two quiet blocks of 32: rank 2 is already busy
  std::vector<float> busy_quiet_enough = busy;
  busy_quiet_enough[11] = 1.0f;
  const Row rows[] = {
      {"none", {}, nan},
      {"one level", {3.0f}, 6.0f},
      {"rank N / 16 of a shuffled ramp", ramp, 4.0f},
      {"two quiet of 32 are not enough", busy, 18.0f},
      {"three quiet of 32 are", busy_quiet_enough, 2.0f},
      {"floor exactly zero", {0.0f, 0.0f, 5.0f}, 0.0f},
      {"infinite floor", {std::numeric_limits<float>::infinity()}, nan},
      {"not-a-number floor", {nan, nan}, nan},
  };
  for (const Row& r : rows) {
    const float t = activity_threshold(r.levels);
    if (std::isnan(r.threshold)) {
      EXPECT_TRUE(std::isnan(t)) << r.name;
    } else {
      EXPECT_EQ(t, r.threshold) << r.name;
    }
  }
}

TEST(SpansAbove, LevelEqualToThresholdIsNotActive) {
  std::vector<float> levels(20, 1.0f);
  levels[5] = levels[6] = 2.0f;
  EXPECT_TRUE(spans_above(levels, 2.0f, 20 * 384).empty());
  levels[5] = levels[6] = std::nextafter(2.0f, 3.0f);
  EXPECT_EQ(spans_above(levels, 2.0f, 20 * 384), (std::vector<ActiveSpan>{{0, 7 * 384 + 3840}}));
  // A floor of zero: any energy counts, none does not.
  std::vector<float> silence(20, 0.0f);
  EXPECT_TRUE(spans_above(silence, 0.0f, 20 * 384).empty());
  silence[10] = silence[11] = 1e-30f;
  EXPECT_EQ(spans_above(silence, 0.0f, 20 * 384).size(), 1u);
  EXPECT_TRUE(spans_above(levels, std::numeric_limits<float>::quiet_NaN(), 20 * 384).empty());
  // Trailing samples that fill no block are ignored but a span may end at n.
  auto y = blocks_with_loud(20, {18, 19}, 100);
  ASSERT_EQ(find_active_spans(y).size(), 1u);
  EXPECT_EQ(find_active_spans(y)[0].end, y.size());
}

// On generated uplink signals: each burst inside a span, whether weak, on silence or with bursts filling most
// of the block; noise alone gives none.
TEST(FindActiveSpans, GeneratedBurstsAndNoise) {
  using testing::make_uplink_burst;
  using testing::UplinkBurst;
  auto covered = [](const std::vector<ActiveSpan>& spans, const UplinkBurst& b) {
    const std::size_t first = 4 * b.position + 16, last = first + 1536 * b.bits.size();
    return std::any_of(spans.begin(), spans.end(), [&](const ActiveSpan& s) { return s.start <= first && last <= s.end; });
  };
  std::vector<UplinkBurst> sparse{make_uplink_burst(2000, 2, 1), make_uplink_burst(17000, 3, 2)};
  std::vector<UplinkBurst> busy;  // 2- and 3-slot bursts 50 ms apart: about 65 % of the block on air
  for (std::uint64_t p = 300, k = 0; p + 1200 < 38400; ++k) {
    busy.push_back(make_uplink_burst(p, 2 + k % 2, 40 + k));
    p += (2 + k % 2) * 384 + 480;
  }
  struct Row {
    const char* name;
    const std::vector<UplinkBurst>* bursts;
    double snr_db;
  };
  for (const Row& r : {Row{"sparse 10 dB", &sparse, 10}, Row{"sparse 8 dB", &sparse, 8}, Row{"sparse 40 dB", &sparse, 40},
                       Row{"busy 14 dB", &busy, 14}, Row{"busy 20 dB", &busy, 20}}) {
    for (std::uint64_t seed : {1u, 2u}) {
      testing::UplinkScene scene;
      scene.samples = 153600;
      scene.snr_db = r.snr_db;
      scene.noise_seed = seed;
      const auto spans = find_active_spans(testing::render_uplink(*r.bursts, scene));
      for (const auto& b : *r.bursts) EXPECT_TRUE(covered(spans, b)) << r.name << " burst at " << b.position;
    }
  }
  testing::UplinkScene silent;
  silent.samples = 153600;
  silent.noise_free = true;
  const auto spans = find_active_spans(testing::render_uplink(busy, silent));
  for (const auto& b : busy) EXPECT_TRUE(covered(spans, b)) << "busy on silence, burst at " << b.position;

  for (std::uint64_t seed = 1; seed <= 15; ++seed) {  // one minute of noise
    testing::UplinkScene noise;
    noise.samples = 153600;
    noise.noise_seed = 1000 + seed;
    EXPECT_TRUE(find_active_spans(testing::render_uplink({}, noise)).empty()) << "noise seed " << seed;
  }
}

}  // namespace
}  // namespace orvek::tavel
