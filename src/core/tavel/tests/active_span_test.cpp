#include "core/tavel/uplink/active_span.h"

#include <gtest/gtest.h>

namespace orvek::tavel {
namespace {

// A block of `blocks` 384-sample blocks at level 1, with the listed blocks at level 10.
std::vector<std::complex<float>> blocks_with_loud(std::size_t blocks, std::vector<std::size_t> loud,
                                                  std::size_t extra = 0) {
  std::vector<std::complex<float>> x(blocks * 384 + extra, {1.0f, 0.0f});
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
  for (const auto& c : cases) {
    EXPECT_EQ(find_active_spans(blocks_with_loud(c.blocks, c.loud)), c.expected) << c.name;
  }
  // The touching case really touches: 22·384 + 3840 = 47·384 − 5760.
  static_assert(22 * 384 + 3840 == 47 * 384 - 5760);
}

TEST(FindActiveSpans, DegenerateInputGivesNoSpan) {
  EXPECT_TRUE(find_active_spans(std::vector<std::complex<float>>(383, {5.0f, 0.0f})).empty());
  EXPECT_TRUE(find_active_spans(std::vector<std::complex<float>>(384, {5.0f, 0.0f})).empty());
  EXPECT_TRUE(find_active_spans(std::vector<std::complex<float>>(384 * 20)).empty());
  auto nan = blocks_with_loud(20, {5, 6});
  for (auto& v : nan) v = {std::nanf(""), 0.0f};
  EXPECT_TRUE(find_active_spans(nan).empty());
}

TEST(FindActiveSpans, LevelEqualToThresholdIsNotActive) {
  // Median level 1, threshold 2.5: blocks at exactly 2.5 stay quiet.
  auto x = blocks_with_loud(20, {});
  for (std::size_t i = 5 * 384; i < 7 * 384; ++i) x[i] = {2.5f, 0.0f};
  EXPECT_TRUE(find_active_spans(x).empty());
  // Trailing samples that fill no block are ignored but a span may end at n.
  auto y = blocks_with_loud(20, {18, 19}, 100);
  ASSERT_EQ(find_active_spans(y).size(), 1u);
  EXPECT_EQ(find_active_spans(y)[0].end, y.size());
}

}  // namespace
}  // namespace orvek::tavel
