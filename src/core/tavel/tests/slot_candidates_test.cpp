// Slot candidates: building them from the equaliser, their sync count and the list operations.

#include <gtest/gtest.h>

#include "core/tavel/codes/code.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/slots/slot_candidates.h"
#include "core/tavel/test_support/equalize_fixture.h"

namespace orvek::tavel {
namespace {

using testing::kLead;
using testing::make_slot;

// Builds a candidate without an equaliser. The sync count goes into both the source and
// sync_matches, so code reading either one sees the same number.
SlotCandidate given(std::vector<std::uint8_t> bits, std::uint64_t sync) {
  SlotCandidate c;
  c.bits = std::move(bits);
  c.sync_source = GivenSync{sync};
  c.sync_matches = sync;
  return c;
}

// The held-out count is computed on demand: lazy_sync is unset after construction, the first
// sync_count() fills it, and later calls return the kept value.
TEST(CandidateFromEqualizer, CarriesTheDecisionsAndAnUnsetHeldOutCount) {
  const auto slot = make_slot(21);
  auto c = candidate_from_equalizer(slot.samples, 8, kLead, 0.0f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->symbols, slot.symbols);
  EXPECT_EQ(c->bits, symbols_to_bits(slot.symbols));
  EXPECT_EQ(c->sync_matches, 24u);
  EXPECT_FALSE(c->sync_excluded);
  const auto* eq = std::get_if<EqualizedSync>(&c->sync_source);
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->points.size(), kGridPoints);
  EXPECT_EQ(eq->span, 21u);
  EXPECT_EQ(eq->tap_count, 11u);
  EXPECT_EQ(eq->delta, 0.03);
  EXPECT_FALSE(eq->lazy_sync);

  EXPECT_EQ(c->sync_count(), 24u);
  // A reference into the candidate's own variant, so clearing the points below changes what the
  // next sync_count() would have to work from. Getting 24 again proves that the points are not
  // read a second time.
  auto& cell = std::get<EqualizedSync>(c->sync_source);
  EXPECT_EQ(cell.lazy_sync, 24u);
  // The kept value is read from then on, whatever happens to the points.
  std::fill(cell.points.begin(), cell.points.end(), Point(0.0, 0.0));
  EXPECT_EQ(c->sync_count(), 24u);
  EXPECT_TRUE(sync_ratio_ok(*c));
}

TEST(CandidateFromEqualizer, DegenerateInputGivesNoCandidateThatPasses) {
  // The length comes from a real slot, so every case but the last is long enough and has to be
  // judged by its content.
  const std::size_t n = make_slot(22).samples.size();
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    bool made;  // a constant carrier trains, but its decisions miss the training fields
  };
  std::vector<Sample> nan_samples(n, Sample(0.5f, 0.5f));
  // 8 and kLead are also the arguments of the call below; their product is where the slot starts,
  // which puts the NaN 400 samples into it.
  nan_samples[8 * kLead + 400] = Sample(std::nanf(""), 0.0f);
  const Case cases[] = {
      {"all zero", std::vector<Sample>(n), false},
      {"NaN inside the slot", nan_samples, false},
      {"all NaN", std::vector<Sample>(n, Sample(std::nanf(""), std::nanf(""))), false},
      {"constant", std::vector<Sample>(n, Sample(0.5f, -0.25f)), true},
      {"constant zero imaginary", std::vector<Sample>(n, Sample(1.0f, 0.0f)), true},
      {"too short", std::vector<Sample>(100, Sample(1.0f, 1.0f)), false},
  };
  for (const auto& c : cases) {
    auto cand = candidate_from_equalizer(c.samples, 8, kLead, 0.0f);
    EXPECT_EQ(cand.has_value(), c.made) << c.name;
    if (cand) {
      // 18 is the lowest count that passes, so a candidate made from a constant carrier has to
      // stay below it.
      EXPECT_LT(cand->sync_matches, 18u) << c.name;
      EXPECT_FALSE(sync_ratio_ok(*cand)) << c.name;
    }
  }
}

TEST(SyncRatioOk, NeedsEighteenOfTwentyFour) {
  // The limit is three quarters of 24. 17 and 18 sit on either side of it, and the empty bit
  // vector shows that the bits play no part.
  const std::pair<std::uint64_t, bool> cases[] = {{0, false}, {17, false}, {18, true}, {24, true}};
  for (const auto& [sync, ok] : cases) EXPECT_EQ(sync_ratio_ok(given({}, sync)), ok) << sync;
}

TEST(CorrectedCodeWordCandidate, CorrectsWellSynchronisedNearCodeWords) {
  const std::vector<std::uint8_t> word(336, 0);  // the zero word satisfies every check
  ASSERT_TRUE(is_code_word(word));
  // Flipping a position from this list breaks a check, so one_off is one error away from the zero
  // word and no longer a code word itself.
  const std::uint16_t pos = code_word_positions().front();
  auto one_off = word;
  one_off[pos] = 1;

  // A word that is already exact gives no result here, because there is nothing to correct.
  auto exact = given(word, 24);
  EXPECT_FALSE(corrected_code_word_candidate(exact));

  auto good = given(one_off, 20);
  const auto fixed = corrected_code_word_candidate(good);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->corrections, 1);
  EXPECT_EQ(fixed->bits, word);
  // The result points back at the candidate it came from, so that candidate must stay alive and in
  // place for as long as source is used.
  EXPECT_EQ(fixed->source, &good);
  EXPECT_EQ(good.bits, one_off);  // the candidate keeps its own bits

  // The same bits as the good candidate with three fewer sync matches, so the sync limit alone
  // turns it down.
  auto weak = given(one_off, 17);
  EXPECT_FALSE(corrected_code_word_candidate(weak));

  // 200 zero bits are refused for their length, even with full sync.
  auto short_bits = given(std::vector<std::uint8_t>(200, 0), 24);
  EXPECT_FALSE(corrected_code_word_candidate(short_bits));

  // Far from every code word: the syndrome is in neither table.
  auto garbage = given(testing::random_bits(336, 3), 24);
  // Decoding runs on a copy, so garbage reaches the last call with its bits as they were. The
  // assertion guards the fixture: these random bits must really be undecodable.
  std::vector<std::uint8_t> probe = garbage.bits;
  ASSERT_FALSE(decode_code_word(probe));
  EXPECT_FALSE(corrected_code_word_candidate(garbage));
}

// Bits are compared against both lists, but only target grows. The first arrival wins: a later
// duplicate is dropped even with a better sync count, so the entry with 10 matches is not replaced
// by the one with 24.
TEST(PushUniqueCandidate, DropsCandidatesWhoseBitsAreAlreadyKnown) {
  const std::vector<SlotCandidate> existing{given({1, 0, 1}, 20)};
  CandidateList target{given({0, 0}, 10)};

  push_unique_candidate(existing, target, given({1, 0, 1}, 24));
  ASSERT_EQ(target.size(), 1u);
  push_unique_candidate(existing, target, given({0, 0}, 24));
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].sync_matches, 10u);
  // Same leading bytes but another length is another candidate.
  push_unique_candidate(existing, target, given({1, 0}, 5));
  push_unique_candidate(existing, target, given({0, 0, 0}, 6));
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target[1].sync_matches, 5u);
  EXPECT_EQ(target[2].sync_matches, 6u);
}

// Entry i of the result is first[i] followed by second[i], and the result is as long as the
// shorter input. With lengths 3 and 2 the candidate labelled 3 is lost, and an empty input empties
// the result. The sync counts serve as labels to follow the order.
TEST(MergeCandidateLists, PairsEntriesAndDropsTheLongerListsSurplus) {
  std::vector<CandidateList> first{{given({1}, 1), given({2}, 2)}, {}, {given({3}, 3)}};
  std::vector<CandidateList> second{{given({4}, 4)}, {given({5}, 5)}};
  const auto merged = merge_candidate_lists(first, second);
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_EQ(merged[0].size(), 3u);
  EXPECT_EQ(merged[0][0].sync_matches, 1u);
  EXPECT_EQ(merged[0][1].sync_matches, 2u);
  EXPECT_EQ(merged[0][2].sync_matches, 4u);
  ASSERT_EQ(merged[1].size(), 1u);
  EXPECT_EQ(merged[1][0].sync_matches, 5u);
  EXPECT_EQ(merge_candidate_lists(second, first).size(), 2u);
  EXPECT_TRUE(merge_candidate_lists({}, first).empty());
}

TEST(CandidateBitVectors, AppendsEachCandidatesBitsInOrder) {
  // The entry already present shows that the call appends and does not clear the output first.
  std::vector<std::vector<std::uint8_t>> out{{9}};
  const std::vector<SlotCandidate> cands{given({1, 1}, 0), given({0}, 0)};
  candidate_bit_vectors(out, cands);
  EXPECT_EQ(out, (std::vector<std::vector<std::uint8_t>>{{9}, {1, 1}, {0}}));
}

}  // namespace
}  // namespace orvek::tavel
