/*
 * Exercises the path from demodulated symbols to descrambled slot bits: dibits become 336 data
 * bits, the 16-bit field at bits 174..189 tells the slot type, and a PN9 sequence is XORed over a
 * full slot. Most inputs are random slots from fixed seeds with a chosen field planted in them, so
 * failures repeat exactly. Type lookup has several sources (fixed table, link patterns, reference
 * bursts), and the length of the input decides which can apply; many tests pick 189, 190, 279 or
 * 280 bits to isolate one of them.
 */
#include "core/tavel/codes/descramble.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/tavel/codes/link_fec.h"

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;

// Most significant bit first: bit 15 of the field lands in b[0] and bit 0 in b[15]. The tests rely
// on pack_field reading the bits back in this same order.
Bits field_bits(std::uint16_t field) {
  Bits b(16);
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>((field >> (15 - i)) & 1u);
  return b;
}

// n bits, pseudo-random, with the given slot-type field.
Bits slot_with_field(std::size_t n, std::uint16_t field, unsigned seed = 1) {
  // The default seed is fixed, so two calls with the same length differ in the field alone.
  std::mt19937 rng(seed);
  Bits b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() & 1);
  const Bits f = field_bits(field);
  // The length check lets short slots carry part of a field: at n = 189 the first 15 bits are
  // written, and at n = 174 or less none are.
  for (std::size_t i = 0; i < 16 && 174 + i < n; ++i) b[174 + i] = f[i];
  return b;
}

// A field that matches neither the fixed table nor the known link patterns.
std::uint16_t unlisted_field() {
  // The lowest free value is returned, so the result follows the tables when they change instead
  // of being a constant that might one day collide with a new pattern.
  std::set<std::uint16_t> used;
  for (const auto& p : slot_type_patterns) used.insert(p.field);
  for (const auto& g : known_link_patterns()) {
    for (const auto& e : g) used.insert(*pack_field(e.pattern));
  }
  std::uint16_t f = 0;
  while (used.count(f)) ++f;
  return f;
}

TEST(SymbolsToBits, SkipsSyncFieldsAndStopsEarly) {
  Bits symbols(192);
  // The ramp makes a symbol's value its slot position modulo 4, so a sync field skipped at the
  // wrong place shows up as wrong bits. Data symbol k yields bits 2k and 2k + 1: slot symbol 23
  // has value 3 and fills bits 30 and 31.
  for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<std::uint8_t>(i % 4);
  const Bits bits = symbols_to_bits(symbols);
  ASSERT_EQ(bits.size(), 336u);
  // Data symbol 15 is slot symbol 23 (value 3 -> 1,0); data bits 112.. start at slot symbol 64.
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[2], 0);
  EXPECT_EQ(bits[3], 1);
  EXPECT_EQ(bits[30], 1);
  EXPECT_EQ(bits[31], 0);
  EXPECT_EQ(bits[112], 0);  // slot symbol 64, value 0
  EXPECT_EQ(bits[224], 0);  // slot symbol 128, value 0
  // Gray map as a table: symbol -> (first, second).
  for (auto [sym, b0, b1] : {std::tuple{0, 0, 0}, std::tuple{1, 0, 1}, std::tuple{2, 1, 1}, std::tuple{3, 1, 0}}) {
    // The braces matter: they build one element holding sym, whereas parentheses would build sym
    // zero elements.
    const Bits one = symbols_to_bits(Bits{static_cast<std::uint8_t>(sym)});
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], b0);
    EXPECT_EQ(one[1], b1);
    EXPECT_EQ(dibit_symbol(static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1)), sym);
  }

  // Partial slots yield two bits per data symbol reached. Of 100 symbols, 16 belong to two sync
  // fields, leaving 84 data symbols and 168 bits; of 20, symbols 15..19 are sync, leaving 15 data
  // symbols and 30 bits.
  EXPECT_EQ(symbols_to_bits(Bits(100, 0)).size(), 168u);
  EXPECT_EQ(symbols_to_bits(Bits(20, 0)).size(), 30u);
  EXPECT_TRUE(symbols_to_bits({}).empty());
  Bits longer = symbols;
  // A 7 would end the process if it were read, as the death test below shows for 4, so reaching
  // the comparison proves that reading stops at symbol 192.
  longer.resize(400, 7);  // never read
  EXPECT_EQ(symbols_to_bits(longer), bits);
}

TEST(SymbolsToBitsDeathTest, SymbolAboveThreeIsABrokenInvariant) {
  EXPECT_DEATH(symbols_to_bits(Bits{0, 4}), "");
}

TEST(SlotType, FixedPatternsAndLengthLimits) {
  for (const auto& p : slot_type_patterns) {
    // 190 bits is the shortest slot that holds the whole field (174 + 16), and it is too short for
    // the reference bursts, so a match must come from the field.
    const Bits b = slot_with_field(190, p.field);
    EXPECT_EQ(slot_type_from_pattern(b), p.type);
    EXPECT_TRUE(slot_pattern_known(b));
  }
  // These two fields are written out as literals, so a wrong type in the table cannot confirm
  // itself as it could in the loop above.
  EXPECT_EQ(slot_type_from_pattern(slot_with_field(336, 0b0101011011100111)), 12);
  EXPECT_EQ(slot_type_from_pattern(slot_with_field(336, 0b1101000011111000)), 14);

  // 189 bits: nothing, even though bits 174..188 start a valid pattern.
  const Bits short_one = slot_with_field(189, slot_type_patterns[0].field);
  EXPECT_FALSE(slot_type_from_pattern(short_one).has_value());
  EXPECT_FALSE(slot_pattern_known(short_one));

  // 190..279 bits with an unlisted field: the reference bursts are not tried.
  const auto& ref = reference_bursts()[0];
  Bits ref_prefix(ref.begin(), ref.begin() + 279);
  // Overwriting the field leaves closeness to the burst as the one way to recognise it. That
  // changes at most 16 bits, well within the limit of 40, so adding bit 279 is what turns the
  // result into type 12.
  for (std::size_t i = 0; i < 16; ++i) ref_prefix[174 + i] = field_bits(unlisted_field())[i];
  EXPECT_FALSE(slot_type_from_pattern(ref_prefix).has_value());
  EXPECT_FALSE(slot_pattern_known(ref_prefix));
  ref_prefix.push_back(ref[279]);
  EXPECT_EQ(slot_type_from_pattern(ref_prefix), 12);
  EXPECT_TRUE(slot_pattern_known(ref_prefix));
}

TEST(SlotType, NoInputGivesThirteen) {
  std::mt19937 rng(2);
  for (unsigned f = 0; f < 65536; ++f) {
    // At 190 bits the reference bursts stay out of play, so the loop covers each possible field
    // value. An empty result also differs from 13 and passes.
    const auto t = slot_type_from_pattern(slot_with_field(190, static_cast<std::uint16_t>(f), 3));
    ASSERT_NE(t, std::optional<std::uint8_t>(13)) << f;
  }
}

TEST(SlotType, ByteValueTwoMatchesNothing) {
  Bits b = slot_with_field(336, slot_type_patterns[2].field);
  // Adding 2 keeps the low bit (0 becomes 2, 1 becomes 3), so a matcher that masked its input
  // would still accept the slot. The cut to 279 bits keeps the reference bursts from supplying a
  // type anyway.
  b[180] = static_cast<std::uint8_t>(b[180] + 2);
  EXPECT_FALSE(slot_pattern_known(Bits(b.begin(), b.begin() + 279)));
  EXPECT_FALSE(slot_type_from_pattern(Bits(b.begin(), b.begin() + 279)).has_value());
  Bits link = slot_with_field(336, *pack_field(known_link_patterns()[0][0].pattern));
  ASSERT_TRUE(slot_type_from_pattern(link).has_value());
  link[174] = static_cast<std::uint8_t>(link[174] | 2);
  EXPECT_FALSE(match_known_link_pattern(std::span(link).subspan<174, 16>()).has_value());
}

TEST(SlotType, ReferenceBurstDistanceLimit) {
  const auto& refs = reference_bursts();
  // The four share their first 38 bits; their fields are the four type-12 rows.
  std::set<std::uint16_t> ref_fields, type12_rows;
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_TRUE(std::equal(refs[0].begin(), refs[0].begin() + 38, refs[r].begin()));
    // Sets are compared because the order of the bursts need not follow the order of table rows
    // 24..27.
    ref_fields.insert(*pack_field(std::span(refs[r]).subspan<174, 16>()));
    type12_rows.insert(slot_type_patterns[24 + r].field);
  }
  EXPECT_EQ(ref_fields, type12_rows);
  // Reference burst 3 with 40 flips, 8 of them inside the field so that it matches no pattern.
  Bits b(refs[2].begin(), refs[2].end());
  b.resize(336, 0);
  // These 32 flips fall in the 38 bits that the four bursts share, so they raise the distance to
  // each burst equally and bring none closer. With the 8 flips in the field the distance to
  // refs[2] is exactly 40, the largest accepted.
  for (std::size_t i = 0; i < 32; ++i) b[i] ^= 1;
  for (std::size_t i = 174; i < 182; ++i) b[i] ^= 1;
  const std::uint16_t field = *pack_field(std::span(b).subspan<174, 16>());
  // Confirms that the damaged field has no type of its own; otherwise the type 12 below would not
  // prove a match by distance.
  ASSERT_FALSE(slot_type_from_pattern(slot_with_field(190, field)).has_value());
  EXPECT_EQ(slot_type_from_pattern(b), 12);
  EXPECT_TRUE(slot_pattern_known(b));
  b[100] ^= 1;  // 41 from reference 3; the others are farther still
  EXPECT_FALSE(slot_type_from_pattern(b).has_value());
  EXPECT_FALSE(slot_pattern_known(b));
}

// One check ties the code together: RS, CRC, bit packing and PN9 reproduce the slot-type table.
TEST(KnownLinkPatterns, GroupsOneAndTwoAreTheSlotTypeRows) {
  const auto& table = known_link_patterns();
  for (std::size_t i = 0; i < kLinkPatternTypes.size(); ++i) {
    const std::uint64_t type = kLinkPatternTypes[i];
    // Multisets ignore which group holds which row but still count duplicates, so every type
    // listed here must have exactly two rows in the fixed table.
    std::multiset<std::uint16_t> rows;
    for (const auto& p : slot_type_patterns) {
      if (p.type == type) rows.insert(p.field);
    }
    const std::multiset<std::uint16_t> groups{*pack_field(table[1][i].pattern), *pack_field(table[2][i].pattern)};
    EXPECT_EQ(groups, rows) << "type " << type;
  }
  // Groups 0 and 3 are further patterns, found by the link lookup only.
  for (std::size_t g : {0u, 3u}) {
    for (const auto& entry : table[g]) {
      const Bits b = slot_with_field(190, *pack_field(entry.pattern));
      // A slot can have a type without counting as a known pattern: slot_pattern_known leaves out
      // these two groups, while slot_type_from_pattern accepts them.
      EXPECT_FALSE(slot_pattern_known(b));
      EXPECT_EQ(slot_type_from_pattern(b), entry.type);
      const auto m = match_known_link_pattern(std::span(b).subspan<174, 16>());
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, (KnownLinkMatch{static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(entry.type)}));
    }
  }
  const Bits unlisted = field_bits(unlisted_field());
  EXPECT_FALSE(match_known_link_pattern(std::span(unlisted).first<16>()).has_value());
}

TEST(DescrambleSlot, OnlyExactlyOneSlot) {
  const auto joined = joined_pn9_sequence();
  EXPECT_FALSE(descramble_slot(Bits(335, 0)).has_value());
  EXPECT_FALSE(descramble_slot(Bits(337, 0)).has_value());
  EXPECT_FALSE(descramble_slot({}).has_value());
  Bits b(336);
  // Values 2 and 3 check that descrambling uses the low bit alone: 2 acts as 0 and 3 as 1, which
  // gives i % 2 before the XOR. Pattern matching differs, as it rejects such bytes.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(2 + i % 2);
  const auto d = descramble_slot(b);
  ASSERT_TRUE(d.has_value());
  for (std::size_t i = 0; i < 336; ++i) ASSERT_EQ((*d)[i], (i % 2) ^ joined[i]);
}

TEST(DescrambledCandidates, IndicesSkipAndMarker) {
  // The marker is planted before descrambling, in the same 16 positions as the slot-type field.
  Bits marked = slot_with_field(336, slot_marker_pattern);
  const std::vector<Bits> vectors{Bits(336, 1), Bits(10, 0), marked, Bits(337, 0)};

  // Entries that are not 336 bits long are dropped, but the others keep their zero-based position
  // in the input, hence 0 and 2 rather than 0 and 1.
  const auto all = descrambled_candidates(vectors);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].index, 0u);
  EXPECT_EQ(all[1].index, 2u);
  EXPECT_EQ(all[1].bits, *descramble_slot(marked));
  EXPECT_TRUE(descrambled_candidates(std::vector<Bits>{Bits(3, 0)}).empty());

  struct Record {
    Bits bits;
  };
  const std::vector<Record> records{{vectors[0]}, {vectors[1]}, {vectors[2]}, {vectors[3]}};
  std::size_t cursor = 0;
  // The span points into the record without copying, so the records must outlive its use.
  const auto bits_of = [](const Record& r) { return std::span<const std::uint8_t>(r.bits); };
  const auto first = next_descrambled_candidate_marked(std::span<const Record>(records), cursor, bits_of);
  ASSERT_TRUE(first.has_value());
  // Unlike descrambled_candidates, this function counts from one: record 0 is reported as 1 and
  // record 2 as 3. The caller's cursor carries the position between calls, so it must be passed on
  // unchanged.
  EXPECT_EQ(first->index, 1u);
  EXPECT_FALSE(first->marker);
  const auto second = next_descrambled_candidate_marked(std::span<const Record>(records), cursor, bits_of);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->index, 3u);
  EXPECT_TRUE(second->marker);
  EXPECT_FALSE(next_descrambled_candidate_marked(std::span<const Record>(records), cursor, bits_of).has_value());
  // The last call has to step over the 337-bit record before giving up, which leaves the cursor at
  // the end.
  EXPECT_EQ(cursor, records.size());
  EXPECT_TRUE(has_slot_marker(Bits(marked.begin(), marked.begin() + 190)));
  EXPECT_FALSE(has_slot_marker(Bits(marked.begin(), marked.begin() + 189)));
}

TEST(SlotTypeFuzz, RandomInputsOfAnyLength) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 2000; ++trial) {
    Bits b(rng() % 400);
    // Odd trials use proper bits; even trials also mix in 2 and 3, which the functions must
    // tolerate.
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() % (trial % 2 ? 2 : 4));
    const auto t = slot_type_from_pattern(b);
    if (t) {
      ASSERT_LE(*t, 15);
    }
    // The implication holds in this direction only, since link groups 0 and 3 give a type without
    // being known patterns.
    if (slot_pattern_known(b)) {
      ASSERT_TRUE(t.has_value());
    }
    (void)descramble_slot(b);
    (void)has_slot_marker(b);
    // Lengths run up to 249, past the 192 symbols of a slot, to test the cap of 336 bits. Values
    // stay below 4 because a larger one ends the process.
    Bits symbols(rng() % 250);
    for (auto& s : symbols) s = static_cast<std::uint8_t>(rng() % 4);
    ASSERT_LE(symbols_to_bits(symbols).size(), 336u);
  }
}

}  // namespace
}  // namespace orvek::tavel
