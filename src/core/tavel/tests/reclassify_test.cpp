/*
 * Runs the second look at decoded bursts, in which alternative candidates for the same slot can
 * change a burst's class. An unusable burst turns idle when a candidate resembles the idle slot,
 * or usable when its own bits or a candidate's pass as a short link after few corrections. Burst i
 * belongs with entry i of both candidate lists and of the tail flags, so these run in parallel. A
 * set tail flag means the bits from 254 on were rewritten earlier and must survive a replacement.
 * The short-link rescue saves the earlier state in a snapshot, while the idle pass and
 * apply_candidate leave none.
 */
#include "core/tavel/slots/reclassify.h"

#include <gtest/gtest.h>

#include "core/tavel/test_support/repair_fixtures.h"

namespace orvek::tavel {
namespace {

using namespace testing;

TEST(MatchesIdleSlot, CountsAgreementWithAndWithoutTheSyncSymbols) {
  struct Case {
    std::size_t data_diffs, sync_diffs;
    bool excluded;
    bool matches;
  };
  // Both limits fit a share of nine tenths: 0.9 * 192 = 172.8 asks for 173 matches, and 0.9 * 168
  // = 151.2 asks for 152.
  const Case cases[] = {
      {0, 0, false, true},    {19, 0, false, true},  {20, 0, false, false},  // 173 / 172 of 192
      {0, 24, true, true},    {16, 24, true, true},  {17, 0, true, false},   // sync ignored; 152 / 151 of 168
      {10, 10, false, false},                                                // 20 differences in all
  };
  for (const Case& c : cases) {
    auto sym = idle_symbols_with(c.data_diffs);
    const auto sync = idle_symbols_with(c.sync_diffs, true);
    // Symbols 15 to 22 of each block of 64 are sync, 24 in all, which leaves 168 data symbols.
    // Taking them from a second sequence sets data and sync differences independently.
    for (std::size_t k = 0; k < sym.size(); ++k)
      if (k % 64 >= 15 && k % 64 <= 22) sym[k] = sync[k];
    SlotCandidate cand = make_candidate(symbols_to_bits(sym), 24, sym);
    cand.sync_excluded = c.excluded;
    EXPECT_EQ(matches_idle_slot(cand), c.matches) << c.data_diffs << " " << c.sync_diffs << " " << c.excluded;
  }
  // The remaining 191 symbols all agree, far above the limit, so only the length can cause the
  // refusal.
  auto short_sym = idle_symbols_with(0);
  short_sym.pop_back();
  EXPECT_FALSE(matches_idle_slot(make_candidate({}, 24, short_sym)));
}

TEST(ReclassifyIdle, UnusableBurstWithAnIdleCandidateBecomesIdleKeepingARewrittenTail) {
  const auto idle = idle_symbols_with(3);
  std::vector<DecodedBurst> bursts{make_burst(0, random_slot_bits(1), kBurstUnusable),
                                   make_burst(384, random_slot_bits(2), kBurstUsable),
                                   make_burst(768, random_slot_bits(3), kBurstUnusable)};
  const auto before = bursts;
  std::vector<CandidateList> first(3), second(3);
  // This candidate sits in the second list and the one for burst 1 in the first; an idle match may
  // come from either.
  second[0].push_back(make_candidate(symbols_to_bits(idle), 20, idle));
  first[1].push_back(make_candidate(symbols_to_bits(idle), 20, idle));  // usable: left alone
  // A full sync count of 24 does not help here: the symbols themselves have to match the idle
  // slot.
  second[2].push_back(make_candidate(random_slot_bits(4), 24, std::vector<std::uint8_t>(192, 0)));
  const std::vector<std::uint8_t> tail{1, 0, 0};
  reclassify_idle_bursts(bursts, {first, second, tail});

  const DecodedBurst& b = bursts[0];
  EXPECT_EQ(b.burst_class, kBurstIdle);
  EXPECT_FLOAT_EQ(b.midamble, 20.0f / 24.0f);
  EXPECT_EQ(b.subframes, (std::array<std::uint8_t, 3>{0, 0, 1}));
  EXPECT_EQ(b.timing_off, 0);
  EXPECT_TRUE(b.equalized);
  const auto idle_bits = symbols_to_bits(idle);
  EXPECT_TRUE(std::equal(idle_bits.begin(), idle_bits.begin() + 254, b.bits.begin()));
  EXPECT_TRUE(std::equal(before[0].bits.begin() + 254, before[0].bits.end(), b.bits.begin() + 254));
  // The head is taken from the merged bits: 254 from the candidate and then 2 from the preserved
  // tail. It has to be rebuilt after the merge.
  EXPECT_EQ(b.head_bits, std::vector<std::uint8_t>(b.bits.begin(), b.bits.begin() + 256));
  EXPECT_FALSE(b.snapshot);
  EXPECT_EQ(bursts[1].bits, before[1].bits);
  EXPECT_EQ(bursts[1].burst_class, kBurstUsable);
  EXPECT_EQ(bursts[2].burst_class, kBurstUnusable);
}

// Both versions need one correction. On a tie the burst's own bits win, so midamble and equalized
// keep describing the original reception instead of the candidate.
TEST(ShortLinkRescue, OwnBitsWinATieAndOnlyBitsClassAndSnapshotChange) {
  const auto own = short_link_bits_with(5, {1, 2, 3, 4, 5, 6}, 1);
  const auto other = short_link_bits_with(6, {1, 2, 3, 4, 5, 6}, 1);
  std::vector<DecodedBurst> bursts{make_burst(0, own, kBurstUnusable, 0.4f)};
  const DecodedBurst before = bursts[0];
  std::vector<CandidateList> first(1), second(1);
  first[0].push_back(make_candidate(other, 23));
  const std::vector<std::uint8_t> tail{0};
  rescue_bursts_by_short_link(bursts, {first, second, tail});

  const DecodedBurst& b = bursts[0];
  EXPECT_EQ(b.burst_class, kBurstUsable);
  // The corrected bits are stored; the received ones, error included, go to the snapshot.
  EXPECT_EQ(b.bits, short_link_bits_with(5, {1, 2, 3, 4, 5, 6}, 0));
  EXPECT_FLOAT_EQ(b.midamble, 0.4f);
  EXPECT_EQ(b.subframes, before.subframes);
  EXPECT_EQ(b.timing_off, before.timing_off);
  EXPECT_FALSE(b.equalized);
  ASSERT_TRUE(b.snapshot);
  EXPECT_EQ(b.snapshot->bits, own);
  EXPECT_EQ(b.snapshot->burst_class, kBurstUnusable);
}

TEST(ShortLinkRescue, FewerCorrectionsWinAndTheFirstSnapshotStays) {
  const auto own = short_link_bits_with(7, {9, 9, 9, 9, 9, 9}, 2);
  const auto better = short_link_bits_with(8, {9, 9, 9, 9, 9, 9}, 0);
  std::vector<DecodedBurst> bursts{make_burst(0, own, kBurstUnusable)};
  const std::vector<std::uint8_t> original = random_slot_bits(99);
  // A snapshot from an earlier change is already present. It must not be replaced, or the state
  // before the first change would be lost.
  bursts[0].snapshot = BurstSnapshot{original, 0.1f, false, kBurstUnusable, {0, 0, 1}, 0, 0};
  std::vector<CandidateList> first(1), second(1);
  second[0].push_back(make_candidate(better, 19));
  const std::vector<std::uint8_t> tail{1};
  rescue_bursts_by_short_link(bursts, {first, second, tail});

  const DecodedBurst& b = bursts[0];
  EXPECT_EQ(b.burst_class, kBurstUsable);
  // The candidate needs no corrections against two for the burst's own bits, so it wins and brings
  // its sync count of 19 along.
  EXPECT_FLOAT_EQ(b.midamble, 19.0f / 24.0f);
  EXPECT_TRUE(b.equalized);
  EXPECT_TRUE(std::equal(better.begin(), better.begin() + 254, b.bits.begin()));
  EXPECT_TRUE(std::equal(own.begin() + 254, own.end(), b.bits.begin() + 254));  // the rewritten tail stays
  EXPECT_EQ(b.snapshot->bits, original);
}

TEST(ShortLinkRescue, LeavesIdleLookingAndOtherClassesAlone) {
  const auto good = short_link_bits_with(9, {4, 4, 4, 4, 4, 4}, 0);
  const auto idle = idle_symbols_with(0);
  // All three carry the same valid short link, so bits cannot explain the outcome. The first is
  // held back by its idle candidate alone, the other two by their class.
  std::vector<DecodedBurst> bursts{make_burst(0, good, kBurstUnusable), make_burst(384, good, kBurstUsable),
                                   make_burst(768, good, kBurstIdle)};
  const auto before = bursts;
  std::vector<CandidateList> first(3), second(3);
  first[0].push_back(make_candidate(symbols_to_bits(idle), 24, idle));
  const std::vector<std::uint8_t> tail(3, 0);
  rescue_bursts_by_short_link(bursts, {first, second, tail});
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bursts[i].burst_class, before[i].burst_class) << i;
    EXPECT_FALSE(bursts[i].snapshot) << i;
  }
}

TEST(ApplyCandidate, RewritesTheBurstWithoutASnapshot) {
  DecodedBurst b = make_burst(0, random_slot_bits(1), kBurstUnusable);
  const auto bits = random_slot_bits(2);
  apply_candidate(b, 18, bits, true, 2);
  // 18 of 24 sync symbols give a midamble of 0.75. There is no tail argument, so all bits are
  // replaced.
  EXPECT_EQ(b.bits, bits);
  EXPECT_EQ(b.head_bits.size(), 256u);
  EXPECT_FLOAT_EQ(b.midamble, 0.75f);
  EXPECT_TRUE(b.code_ok);
  EXPECT_EQ(b.corrected, 2);
  EXPECT_EQ(b.burst_class, kBurstUsable);
  EXPECT_EQ(b.subframes, (std::array<std::uint8_t, 3>{0, 0, 1}));
  EXPECT_FALSE(b.snapshot);
}

}  // namespace
}  // namespace orvek::tavel
