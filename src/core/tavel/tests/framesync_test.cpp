#include "core/tavel/demod/framesync.h"

#include <gtest/gtest.h>

#include <random>

namespace orvek::tavel {
namespace {

// Random symbols with both sync patterns placed in every slot from `phase` on, written so that reading them
// with (rotation, inverted) gives the patterns.
std::vector<std::uint8_t> synced(std::size_t n, std::size_t phase, std::uint8_t rotation, bool inverted,
                                 unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> s(n);
  for (auto& v : s) v = static_cast<std::uint8_t>(rng() & 3);
  auto inverse = [&](std::uint8_t want) {
    for (std::uint8_t v = 0; v < 4; ++v)
      if (transform_symbol(v, rotation, inverted) == want) return v;
    return std::uint8_t{0};
  };
  for (std::size_t q = phase; q + 192 <= n; q += 192)
    for (unsigned b = 0; b < 3; ++b)
      for (std::size_t i = 0; i < 8; ++i)
        s[q + 64 * b + 15 + i] = inverse(b < 2 ? sync_pattern_a[i] : sync_pattern_b[i]);
  return s;
}

TEST(FrameSync, FindsPhaseRotationAndSubframes) {
  const auto s = synced(960 + 37 + 192 * 2, 37, 2, false);
  const auto c = frame_sync(s);
  ASSERT_GE(c.size(), 5u);
  for (std::size_t k = 0; k < c.size(); ++k) {
    EXPECT_EQ(c[k].position, 37 + 192 * k);
    EXPECT_EQ(c[k].rotation, 2);
    EXPECT_EQ(c[k].inverted, 0);
    EXPECT_EQ(c[k].score, 24u);
    EXPECT_EQ(c[k].subframes, (std::array<std::uint8_t, 3>{0, 0, 1}));
  }
}

TEST(FrameSync, FindsMirroredSymbols) {
  const auto s = synced(2000, 100, 1, true, 5);
  const auto c = frame_sync(s);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].position, 100u);
  EXPECT_EQ(c[0].inverted, 1);
  EXPECT_EQ(c[0].rotation, 1);
  EXPECT_EQ(c[0].score, 24u);
}

TEST(FrameSync, ShortSpansUseTheDefaultHypothesis) {
  EXPECT_TRUE(frame_sync(std::vector<std::uint8_t>(383)).empty());
  const auto c = frame_sync(std::vector<std::uint8_t>(384, 1));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].position, 0u);
  EXPECT_EQ(c[1].position, 192u);
  EXPECT_EQ(c[0].rotation, 0);
  EXPECT_EQ(c[0].inverted, 0);
}

TEST(FrameSync, TiesGoToTheFirstHypothesisTried) {
  // All symbols equal: every phase scores the same for a given transform, so the winner is phase 0 of the
  // best transform, tried in order not-inverted r0..r3 then inverted.
  const auto c = frame_sync(std::vector<std::uint8_t>(1500, 3));
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].position, 0u);
  EXPECT_EQ(c[0].inverted, 0);
  for (std::uint8_t r = 0; r < c[0].rotation; ++r)
    EXPECT_LT(*frame_sync_score(std::vector<std::uint8_t>(1500, 3), 0, r, false),
              *frame_sync_score(std::vector<std::uint8_t>(1500, 3), 0, c[0].rotation, false));
}

TEST(FrameSyncNear, TriesPhasesAroundTheCentreWithWrap) {
  // Sync at phase 0: a search around 190 ± 3 (187..191, 0, 1) finds it, one around 100 ± 3 scores lower.
  const auto s = synced(2000, 0, 0, false, 9);
  auto c = frame_sync_near(s, 190, 3);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].position, 0u);
  EXPECT_EQ(c[0].score, 24u);
  c = frame_sync_near(s, 100, 3);
  ASSERT_FALSE(c.empty());
  EXPECT_NE(c[0].position % 192, 0u);
  // Nothing can be scored with fewer than five slots after every phase.
  EXPECT_TRUE(frame_sync_near(std::vector<std::uint8_t>(500), 0, 3).empty());
}

TEST(FrameSyncCandidates, PartialLastBlocksCountNothing) {
  const auto s = synced(192 * 2 + 10, 0, 0, false);
  const auto c = frame_sync_candidates(s, 0, 0, false);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(frame_sync_candidates(s, 300, 0, false).empty());
  EXPECT_FALSE(block_sync_symbols(s, 192 * 2, 0, 0, false));
}

TEST(IdleSlotPattern, StartsAndEndsAsWritten) {
  EXPECT_EQ(idle_slot_pattern[0], 0);
  EXPECT_EQ(idle_slot_pattern[1], 3);
  EXPECT_EQ(idle_slot_pattern[64], 0);
  EXPECT_EQ(idle_slot_pattern[191], 3);
  for (auto v : idle_slot_pattern) EXPECT_LT(v, 4);
}

}  // namespace
}  // namespace orvek::tavel
