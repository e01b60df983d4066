#include "core/tavel/slots/slot_type_repair.h"

#include <gtest/gtest.h>

#include "core/tavel/codes/link_fec.h"
#include "core/tavel/test_support/repair_fixtures.h"

namespace orvek::tavel {
namespace {

using namespace testing;

std::span<const std::uint8_t> link_field(std::size_t group, std::uint64_t type) {
  for (const KnownLinkPattern& p : known_link_patterns()[group])
    if (p.type == type) return p.pattern;
  ADD_FAILURE() << "no link pattern";
  return {};
}

std::vector<std::uint8_t> bits_with_field(unsigned seed, std::span<const std::uint8_t> field) {
  auto b = random_slot_bits(seed);
  put_field(b, field);
  return b;
}

// Span decoder inputs for a list of bursts; slot candidates empty unless set.
struct Span {
  std::vector<DecodedBurst> bursts;
  std::vector<std::vector<BurstCandidate>> stored, alt;
  std::vector<std::uint8_t> seeded;
  std::vector<CandidateList> slot;

  std::size_t add(DecodedBurst b) {
    bursts.push_back(std::move(b));
    stored.emplace_back();
    alt.emplace_back();
    seeded.push_back(0);
    return bursts.size() - 1;
  }
  // A usable burst at slot s whose field is the group's link pattern of type (offset + s) mod 16.
  void voter(std::uint64_t s, std::uint64_t offset, std::size_t group = 0) {
    add(make_burst(384 * s, bits_with_field(static_cast<unsigned>(100 + s), link_field(group, (offset + s) % 16)),
                   kBurstUsable));
  }
  void run() {
    if (!slot.empty()) slot.resize(bursts.size());
    infer_slot_types(bursts, stored, alt, seeded, slot);
  }
};

TEST(SlotIndex, NearestSlot) {
  EXPECT_EQ(slot_index_of(0), 0u);
  EXPECT_EQ(slot_index_of(191), 0u);
  EXPECT_EQ(slot_index_of(192), 1u);
  EXPECT_EQ(slot_index_of(384 * 7 + 3), 7u);
}

TEST(SlotTypeRepair, PhaseVoteNeedsThreeVotesAndTwoThirds) {
  struct Case {
    std::vector<std::uint64_t> slots_offset5, slots_offset7;
    bool repaired;
  };
  // Offset 5 at slots 1..4 reads types 6..9, offset 7 at slots 8, 9 reads 15, 0; the target at slot 5 expects 10.
  const Case cases[] = {
      {{1, 2, 3}, {8, 9}, false},    // 3 x 3 < 2 x 5
      {{1, 2, 3, 4}, {8, 9}, true},  // 3 x 4 >= 2 x 6
      {{1, 2}, {}, false},           // two votes only
      {{1, 2, 3}, {}, true},
  };
  for (const Case& c : cases) {
    Span s;
    for (auto k : c.slots_offset5) s.voter(k, 5);
    const std::size_t target = s.add(make_burst(384 * 5, random_slot_bits(7), kBurstUnusable));
    for (auto k : c.slots_offset7) s.voter(k, 7);
    s.stored[target].push_back({bits_with_field(8, link_field(0, 10)), 18, {0, 1, 1}, -2});
    const auto want = s.stored[target][0].bits;
    s.run();
    const DecodedBurst& b = s.bursts[target];
    EXPECT_EQ(b.burst_class, c.repaired ? kBurstUsable : kBurstUnusable) << c.slots_offset5.size();
    if (!c.repaired) continue;
    EXPECT_EQ(b.bits, want);
    EXPECT_FLOAT_EQ(b.midamble, 0.75f);
    EXPECT_EQ(b.subframes, (std::array<std::uint8_t, 3>{0, 1, 1}));
    EXPECT_EQ(b.timing_off, -2);
    EXPECT_FALSE(b.equalized);
    EXPECT_FALSE(b.slot_type);  // the new field reads as type 10 by itself
    ASSERT_TRUE(b.snapshot);
    EXPECT_EQ(b.snapshot->burst_class, kBurstUnusable);
  }
}

TEST(SlotTypeRepair, StoredCandidatesNeedScore18AndTheSeededFirstEntryIsSkipped) {
  struct Case {
    std::uint64_t alt_score, stored_score;
    bool seeded;
    int winner;  // -1 none, 0 alt, 1 stored[0], 2 stored[1]
  };
  const Case cases[] = {
      {17, 0, false, -1}, {18, 0, false, 0}, {18, 20, false, 1}, {0, 20, true, 2}, {19, 19, false, 0},
  };
  for (const Case& c : cases) {
    Span s;
    for (std::uint64_t k : {1, 2, 3}) s.voter(k, 5);
    const std::size_t t = s.add(make_burst(384 * 5, random_slot_bits(7), kBurstUnusable));
    const auto f = link_field(0, 10);
    std::vector<std::vector<std::uint8_t>> options{bits_with_field(11, f), bits_with_field(12, f),
                                                   bits_with_field(13, f)};
    if (c.alt_score) s.alt[t].push_back({options[0], c.alt_score, {0, 0, 1}, 0});
    if (c.stored_score) {
      s.stored[t].push_back({options[1], c.stored_score, {0, 0, 1}, 0});
      s.stored[t].push_back({options[2], 18, {0, 0, 1}, 0});
    }
    s.seeded[t] = c.seeded;
    const auto before = s.bursts[t].bits;
    s.run();
    const auto& got = s.bursts[t].bits;
    if (c.winner < 0) {
      EXPECT_EQ(got, before);
    } else {
      EXPECT_EQ(got, options[static_cast<std::size_t>(c.winner)]) << c.alt_score << " " << c.stored_score;
    }
  }
}

TEST(SlotTypeRepair, SlotDecoderCandidatesComeFirstAndNeedASyncMatch) {
  Span s;
  for (std::uint64_t k : {1, 2, 3}) s.voter(k, 5);
  const std::size_t t = s.add(make_burst(384 * 5, random_slot_bits(7), kBurstUnusable));
  const auto f = link_field(0, 10);
  s.slot.resize(s.bursts.size());
  s.slot[t].push_back(make_candidate(bits_with_field(20, f), 17));
  s.slot[t].push_back(make_candidate(bits_with_field(21, link_field(0, 11)), 24));
  s.slot[t].push_back(make_candidate(bits_with_field(22, f), 18));
  s.stored[t].push_back({bits_with_field(23, f), 24, {0, 0, 1}, 0});
  s.run();
  const DecodedBurst& b = s.bursts[t];
  EXPECT_EQ(b.bits, bits_with_field(22, f));
  EXPECT_FLOAT_EQ(b.midamble, 0.75f);
  EXPECT_TRUE(b.equalized);
  EXPECT_EQ(b.subframes, (std::array<std::uint8_t, 3>{0, 0, 1}));
}

TEST(SlotTypeRepair, AFixedPatternAsTheGroupFieldGivesNoExpectedField) {
  // Group 1's link fields are fixed slot-type patterns, so a dominant group 1 offers nothing to match.
  Span s;
  for (std::uint64_t k : {1, 2, 3}) s.voter(k, 5, 1);
  const std::size_t t = s.add(make_burst(384 * 5, random_slot_bits(7), kBurstUnusable));
  s.stored[t].push_back({bits_with_field(8, link_field(1, 10)), 24, {0, 0, 1}, 0});
  s.run();
  EXPECT_EQ(s.bursts[t].burst_class, kBurstUnusable);
}

// A span with voters of phase 5 and a pair of slots at 10 and 11 carrying a link block headed 0x83, which
// teaches the type-4 fields of its three byte-27 variants.
struct LearnedSpan : Span {
  LinkData data{};
  std::vector<LearnedLinkField> fields;
  LearnedSpan() {
    for (std::uint64_t k : {1, 2, 3, 4}) voter(k, 5);
    data[0] = 0x83;
    data[1] = 0x20;
    for (std::size_t k = 2; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(7 * k + 1);
    data[27] = 0x55;
    const LinkBits air = link_air_bits(encode_link_block(data));
    auto a = random_slot_bits(30), b = random_slot_bits(31);
    std::copy(air.begin(), air.begin() + 82, a.begin() + 254);
    std::copy(air.begin() + 82, air.end(), b.begin());
    add(make_burst(384 * 10, a, kBurstUsable));
    add(make_burst(384 * 11, b, kBurstUsable));
    LearnedLinkPatterns l;
    for (std::uint8_t v : {std::uint8_t{0x55}, std::uint8_t{0}, std::uint8_t{1}}) {
      auto d = data;
      d[27] = v;
      reencode_link_block(l, d, 4, false);
    }
    fields = l.fields;
  }
};

TEST(SlotTypeRepair, LearnedFieldsRescueTypesWithoutAKnownPattern) {
  LearnedSpan s;
  ASSERT_EQ(s.fields.size(), 3u);
  // Slot 15 expects type 4, which has no known link pattern: only the learned fields can rescue it.
  const std::size_t t = s.add(make_burst(384 * 15, random_slot_bits(40), kBurstUnusable));
  auto pick = bits_with_field(41, s.fields[2].bits);  // the byte-27 = 0x01 variant
  ASSERT_FALSE(slot_type_from_pattern(pick));
  s.stored[t].push_back({pick, 18, {0, 0, 1}, 0x1FF});
  const auto pair_later = s.bursts[5].bits;
  s.run();
  const DecodedBurst& b = s.bursts[t];
  EXPECT_EQ(b.burst_class, kBurstUsable);
  EXPECT_EQ(b.bits, pick);
  EXPECT_EQ(b.slot_type, std::optional<std::uint8_t>(4));
  EXPECT_EQ(b.timing_off, -1);  // low byte of 0x1FF
  // The pair's later slot (expected type 0) shows a learned type-4 field: no type for it.
  EXPECT_EQ(s.bursts[5].bits, pair_later);
  EXPECT_FALSE(s.bursts[5].slot_type);
}

TEST(SlotTypeRepair, UsableBurstWithALearnedFieldOfItsTypeIsTyped) {
  LearnedSpan s;
  // Slot 15 expects 4; a usable burst there with a learned field and no readable pattern is typed.
  const std::size_t t = s.add(make_burst(384 * 15, bits_with_field(50, s.fields[1].bits), kBurstUsable));
  s.run();
  EXPECT_EQ(s.bursts[t].slot_type, std::optional<std::uint8_t>(4));
  EXPECT_EQ(s.bursts[t].burst_class, kBurstUsable);
  EXPECT_FALSE(s.bursts[t].snapshot);
}

TEST(SlotTypeRepair, ARescuedTailThatAlreadyLinksWithTheNextSlotStays) {
  Span s;
  for (std::uint64_t k : {1, 2, 3}) s.voter(k, 5);
  LinkData d{};
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(3 * k + 9);
  const LinkBits air = link_air_bits(encode_link_block(d));
  auto own = random_slot_bits(60), next = random_slot_bits(61);
  std::copy(air.begin(), air.begin() + 82, own.begin() + 254);
  std::copy(air.begin() + 82, air.end(), next.begin());
  const std::size_t t = s.add(make_burst(384 * 5, own, kBurstUnusable));
  s.add(make_burst(384 * 6 + 2, next, kBurstUsable));
  const auto pick = bits_with_field(62, link_field(0, 10));
  s.stored[t].push_back({pick, 20, {0, 0, 1}, 0});
  s.run();
  const auto& got = s.bursts[t].bits;
  EXPECT_EQ(s.bursts[t].burst_class, kBurstUsable);
  EXPECT_TRUE(std::equal(pick.begin(), pick.begin() + 254, got.begin()));
  EXPECT_TRUE(std::equal(own.begin() + 254, own.end(), got.begin() + 254));
}

}  // namespace
}  // namespace orvek::tavel
