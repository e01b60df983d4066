/*
 * Checks how an uplink candidate is turned into bursts: grading a first slot's outer word,
 * choosing link-block bytes to erase from symbol confidences, and merging the candidate's records
 * into a span of regular bursts. The tests take a generated burst, flip bits in chosen bytes and
 * feed the result in as received slots, so the right answer is known bit for bit. Helpers wrap
 * those bits as records (the first reading, with a sync score) and hypotheses (other readings,
 * with confidences). `resolve_uplink_slots` then edits the span in place, and the checks read
 * positions, bits and scores from it.
 */
#include "core/tavel/uplink/uplink_slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/tavel/datalink/codes/symbol_variant.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/test_support/uplink_signal.h"

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;
using testing::make_uplink_burst;

Bits slot_bits(const testing::UplinkBurst& b, std::size_t k) { return Bits(b.bits[k].begin(), b.bits[k].end()); }

// Flips one bit of each listed byte of the outer word (word byte j is slot bits 142 + 8j ..).
Bits with_word_errors(Bits bits, std::initializer_list<std::size_t> bytes) {
  // One flip spoils exactly one byte, so the list length is the number of byte errors the code
  // sees. A byte listed twice would be flipped back. Byte 12 is hit at bit 142 + 96 + 3 = 241,
  // still inside the word, which ends at bit 253.
  for (std::size_t j : bytes) bits[142 + 8 * j + 3] ^= 1;
  return bits;
}

// Flips one bit of each listed byte of the link block between two slots.
void link_errors(Bits& earlier, Bits& later, std::initializer_list<std::size_t> bytes) {
  for (std::size_t j : bytes) {
    // Bit 1 of the byte is used so that byte 10, which straddles the slots, is hit in the earlier
    // one: i = 81 is the last of the 82 head bits, slot bit 335. Byte 11 gives i = 89 and lands in
    // the later slot at bit 7.
    const std::size_t i = 8 * j + 1;
    if (i < kLinkHeadBits) earlier[254 + i] ^= 1;
    else later[i - kLinkHeadBits] ^= 1;
  }
}

DecodedBurst record(Bits bits, std::uint64_t position, float midamble) {
  DecodedBurst r;
  r.position = position;
  r.bits = std::move(bits);
  r.midamble = midamble;
  r.subframes = {0, 0, 1};
  // Records start out unusable, so a test that keeps one relies on its score, its word or its link
  // block, not on a class set here.
  r.burst_class = kBurstUnusable;
  return r;
}

UplinkHypothesis hypothesis(std::vector<Bits> slots, float confidence = 1.0f) {
  UplinkHypothesis h;
  for (auto& s : slots) {
    h.bits.push_back(std::move(s));
    // One confidence per symbol, 168 for 336 bits. A flat value says nothing about which bytes are
    // bad, so the erasure order falls back to the byte index.
    h.confidences.emplace_back(168, confidence);
  }
  return h;
}

TEST(OuterGrade, FirstSlotWords) {
  const auto burst = make_uplink_burst(0, 1, 3);
  const Bits clean = slot_bits(burst, 0);
  Bits field_error = clean;
  // The field covers bits 174..189, bytes 4 and 5 of the word, so this is a single byte error.
  field_error[180] ^= 1;  // inside the transmitted slot-type field
  // The fixed seed makes the noise the same in every run, so its grade 0 is repeatable.
  std::mt19937 rng(9);
  Bits noise(336);
  for (auto& b : noise) b = rng() & 1;
  struct Case {
    const char* name;
    Bits bits;
    // 2 is a word valid as received, 1 one that the code can correct (up to five wrong bytes
    // here), 0 neither. The word ends at bit 253, so 254 bits are the fewest that can be graded.
    std::uint8_t grade;
  };
  const std::vector<Case> cases{
      {"clean", clean, 2},
      {"one byte wrong", with_word_errors(clean, {1}), 1},
      {"five bytes wrong", with_word_errors(clean, {0, 2, 7, 9, 12}), 1},
      {"field wrong", field_error, 1},
      {"six bytes wrong", with_word_errors(clean, {0, 1, 2, 7, 9, 12}), 0},
      {"253 bits", Bits(clean.begin(), clean.begin() + 253), 0},
      {"254 bits", Bits(clean.begin(), clean.begin() + 254), 2},
      {"noise", noise, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(outer_grade(c.bits), c.grade) << c.name;
}

TEST(LinkErasures, ByteReliabilities) {
  std::vector<float> earlier(168), later(168);
  for (std::size_t i = 0; i < 168; ++i) {
    // Each value names its own symbol, with 1000 added for the later slot, so an expected minimum
    // shows which four symbols a byte was read from.
    earlier[i] = static_cast<float>(i);
    later[i] = 1000.0f + static_cast<float>(i);
  }
  earlier[127] = std::numeric_limits<float>::quiet_NaN();
  const auto r = link_byte_reliabilities(earlier, later);
  EXPECT_EQ(r[0], 128.0f);  // earlier symbols 127..130, the NaN ignored
  EXPECT_EQ(r[9], 163.0f);  // earlier 163..166
  EXPECT_EQ(r[10], 167.0f); // earlier 167, later 0..2
  EXPECT_EQ(r[11], 1003.0f);
  EXPECT_EQ(r[41], 1123.0f);
  // Symbols 3..6 are all of byte 11. With no number left the minimum stays infinite, which ranks
  // the byte as the last to erase.
  later[3] = later[4] = later[5] = later[6] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isinf(link_byte_reliabilities(earlier, later)[11]));
}

TEST(LinkErasures, AcceptedOnlyWithinWhatTheCodeVouchesFor) {
  // All four cases fit one limit: twice the corrections may not exceed ten plus the erasures. Ten
  // against ten gives 20 <= 20, seven against two gives 14 > 12.
  EXPECT_FALSE(erasure_decode_accepted(8, 4));  // 16 > 14
  EXPECT_TRUE(erasure_decode_accepted(7, 4));
  EXPECT_TRUE(erasure_decode_accepted(10, 10));
  EXPECT_FALSE(erasure_decode_accepted(7, 2));
  // Seven or eight wrong bytes, four of them the least reliable: erasing those four corrects every byte, but
  // eight corrections against four erasures (16 > 14) are not believed; seven are (14 <= 14).
  const auto burst = make_uplink_burst(0, 2, 4);
  struct Case {
    std::initializer_list<std::size_t> wrong;
    bool taken;
  };
  for (const Case& c : {Case{{3, 9, 17, 30, 5, 22, 40}, true}, Case{{3, 9, 17, 30, 5, 22, 40, 12}, false}}) {
    Bits a = slot_bits(burst, 0), b = slot_bits(burst, 1);
    link_errors(a, b, c.wrong);
    std::array<float, kLinkBlockBytes> rel;
    rel.fill(1.0f);
    rel[3] = 0.1f, rel[9] = 0.2f, rel[17] = 0.3f, rel[30] = 0.4f;
    const LinkBytes block = slot_pair_link_block(a, b);
    // The plain check has to fail first, otherwise a decoded block would show nothing about the
    // erasures.
    ASSERT_FALSE(check_link_block(block, {}).present);
    const auto r = decode_link_with_erasures(block, rel);
    ASSERT_EQ(r.has_value(), c.taken) << c.wrong.size();
    if (r) {
      // The count takes in erased bytes that were wrong as well as errors found elsewhere: 4 + 3.
      EXPECT_EQ(r->corrected, 7u);
      EXPECT_TRUE(std::equal(r->bytes.begin(), r->bytes.begin() + 28, burst.links[0].begin()));
    }
  }
}

// Equal reliabilities are ordered by byte index and a not-a-number one sorts last: with wrong bytes 0..9 among
// equals only erasing exactly bytes 0..9 decodes (ten corrections against ten erasures).
TEST(LinkErasures, TiesTakeTheLowerByteFirst) {
  const auto burst = make_uplink_burst(0, 2, 5);
  struct Case {
    const char* name;
    std::initializer_list<std::size_t> wrong;
    bool nan_and_low;  // byte 0 not a number, byte 41 the least reliable
    bool taken;
  };
  // With ten erasures the second case leaves byte 11 as an eleventh correction, 22 against a limit
  // of 20. In the third the ten lowest are byte 41 and bytes 1..9, so byte 10 is left for the code
  // to find by itself.
  for (const Case& c : {Case{"bytes 0..9", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, true},
                        Case{"and byte 11", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, false, false},
                        Case{"bytes 1..10, byte 0 NaN", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, true}}) {
    Bits a = slot_bits(burst, 0), b = slot_bits(burst, 1);
    link_errors(a, b, c.wrong);
    std::array<float, kLinkBlockBytes> rel;
    rel.fill(0.5f);
    if (c.nan_and_low) {
      rel[0] = std::numeric_limits<float>::quiet_NaN();
      rel[41] = 0.1f;
    }
    const auto r = decode_link_with_erasures(slot_pair_link_block(a, b), rel);
    ASSERT_EQ(r.has_value(), c.taken) << c.name;
    if (r) {
      EXPECT_TRUE(std::equal(r->bytes.begin(), r->bytes.begin() + 28, burst.links[0].begin())) << c.name;
    }
  }
}

TEST(ResolveUplinkSlots, UnconfirmedWeakRecordIsTrimmed) {
  std::mt19937 rng(2);
  Bits noise(336);
  for (auto& b : noise) b = rng() & 1;
  // This burst lies 1500 units from the candidate, far beyond half a slot (192), so it must
  // survive whatever happens to the record.
  std::vector<DecodedBurst> span{record(noise, 2000, 1.0f)};
  UplinkCandidate c;
  c.records.push_back(record(noise, 500, 0.7f));
  c.hypotheses.push_back(hypothesis({noise}));
  resolve_uplink_slots(span, c);
  ASSERT_EQ(span.size(), 1u);
  EXPECT_EQ(span[0].position, 2000u);
}

TEST(ResolveUplinkSlots, LinkRepairedFromTheHypothesisThatVerifies) {
  const auto burst = make_uplink_burst(0, 2, 6);
  Bits a = slot_bits(burst, 0), b = slot_bits(burst, 1);
  Bits wa = a, wb = b;
  link_errors(wa, wb, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36});  // beyond repair, even with erasures
  UplinkCandidate c;
  // The records are 384 units apart, one slot, as a pair sharing a link block must be. The second
  // is too weak to stand alone and is kept because the block verifies, which also lifts its score
  // to at least 0.75.
  c.records = {record(wa, 100, 0.9f), record(wb, 484, 0.3f)};
  // Combinations in order: (192, 0), (192, -1), (192, +1): only the third reads the block right.
  c.hypotheses = {hypothesis({wa, wb}), hypothesis({wa, wb}), hypothesis({a, b})};
  std::vector<DecodedBurst> span;
  resolve_uplink_slots(span, c);
  ASSERT_EQ(span.size(), 2u);
  EXPECT_EQ(span[0].position, 100u);
  EXPECT_EQ(span[1].position, 484u);
  EXPECT_GE(span[0].midamble, 0.9f);
  EXPECT_GE(span[1].midamble, 0.75f);
  EXPECT_EQ(span[0].bits, a);
  EXPECT_EQ(span[1].bits, b);
  // The head bits must follow the repaired slot, not the record as it came in.
  EXPECT_EQ(span[0].head_bits, Bits(a.begin(), a.begin() + 256));
}

TEST(ResolveUplinkSlots, ErasuresChosenFromTheConfidences) {
  const auto burst = make_uplink_burst(0, 2, 7);
  const Bits a = slot_bits(burst, 0), b = slot_bits(burst, 1);
  Bits wa = a, wb = b;
  // Seven wrong bytes need the right four erased. With flat confidences the lowest indices go
  // first: erasing 0..3 catches only byte 2 and leaves six errors, too many for the code.
  link_errors(wa, wb, {2, 11, 19, 33, 6, 25, 38});
  for (bool informed : {true, false}) {
    UplinkHypothesis h = hypothesis({wa, wb});
    if (informed) {
      // Byte j of the block holds the earlier slot's data symbols 127 + 4j.. (j < 11) or the later one's 4j - 41..
      for (std::size_t j : {2, 11, 19, 33}) {
        const std::size_t v = 4 * j;
        (v < 41 ? h.confidences[0][127 + v] : h.confidences[1][v - 41]) = 0.01f;
      }
    }
    UplinkCandidate c;
    c.records = {record(wa, 100, 1.0f), record(wb, 484, 0.3f)};
    c.hypotheses = {h};
    std::vector<DecodedBurst> span;
    resolve_uplink_slots(span, c);
    if (informed) {
      ASSERT_EQ(span.size(), 2u);
      EXPECT_EQ(span[0].bits, a);
      EXPECT_EQ(span[1].bits, b);
    } else {
      // Nothing verifies the pair: the weak second slot goes, the first stands on its word.
      ASSERT_EQ(span.size(), 1u);
      EXPECT_EQ(span[0].bits, wa);
    }
  }
}

TEST(ResolveUplinkSlots, RegularBurstsKeepTies) {
  // A burst without a valid word: each reading scores only its one link block.
  auto burst = make_uplink_burst(0, 2, 8);
  std::mt19937 rng(5);
  // Overwrites the outer word, so the link block alone decides the score and both readings can tie
  // at one.
  for (std::size_t i = 142; i < 254; ++i) burst.bits[0][i] = rng() & 1;
  const Bits a = slot_bits(burst, 0), b = slot_bits(burst, 1);
  Bits junk(336);
  for (auto& v : junk) v = rng() & 1;
  struct Case {
    const char* name;
    Bits regular_a, regular_b;
    bool replaced;
  };
  const std::vector<Case> cases{
      {"regular verifies under rot2", datalink::apply_symbol_variant(a, "rot2"), datalink::apply_symbol_variant(b, "rot2"),
       false},
      {"regular verifies nothing", junk, junk, true},
  };
  for (const Case& c : cases) {
    // Placed one unit off the candidate, so the surviving position tells which reading won. On a
    // tie the regular bursts stay with their bits untouched, still rotated.
    std::vector<DecodedBurst> span{record(c.regular_a, 101, 1.0f), record(c.regular_b, 485, 1.0f)};
    UplinkCandidate cand;
    cand.records = {record(a, 100, 1.0f), record(b, 484, 1.0f)};
    cand.hypotheses = {hypothesis({a, b})};
    resolve_uplink_slots(span, cand);
    ASSERT_EQ(span.size(), 2u) << c.name;
    EXPECT_EQ(span[0].position, c.replaced ? 100u : 101u) << c.name;
    EXPECT_EQ(span[0].bits, c.replaced ? a : c.regular_a) << c.name;
  }
}

TEST(ResolveUplinkSlots, RemovesRegularBurstsWithinHalfASlot) {
  const auto burst = make_uplink_burst(0, 1, 9);
  std::vector<DecodedBurst> span;
  // 809 and 1191 are 191 units from the record at 1000 and go; 808 and 1192 are exactly 192 away
  // and stay. The record must also end up between them, keeping the span in order of position.
  for (std::uint64_t p : {808u, 809u, 1191u, 1192u}) span.push_back(record(Bits(336, 0), p, 0.0f));
  UplinkCandidate c;
  c.records = {record(slot_bits(burst, 0), 1000, 1.0f)};
  resolve_uplink_slots(span, c);
  std::vector<std::uint64_t> positions;
  for (const auto& b : span) positions.push_back(b.position);
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{808, 1000, 1192}));
}

TEST(ResolveUplinkSlots, FirstSlotWordFromTheBestGradedHypothesis) {
  const auto burst = make_uplink_burst(0, 1, 10);
  const Bits clean = slot_bits(burst, 0);
  // Seven wrong bytes are beyond the code, so this word grades 0 and any gradable hypothesis may
  // replace it.
  const Bits lost = with_word_errors(clean, {0, 1, 2, 6, 7, 8, 9});
  const Bits fixable = with_word_errors(clean, {3});
  const Bits other = with_word_errors(clean, {10});
  struct Case {
    const char* name;
    Bits record_bits;
    std::vector<Bits> hypotheses;
    // Compared with its byte errors still in place: the chosen word is copied as received, not
    // corrected.
    Bits expected;
  };
  const std::vector<Case> cases{
      {"grade 2 wins over an earlier grade 1", lost, {lost, fixable, clean}, clean},
      {"grade 1 when nothing stands as received", lost, {lost, fixable}, fixable},
      {"a correctable record keeps its word against grade 1", other, {fixable}, other},
      {"a correctable record takes a word valid as received", other, {fixable, clean}, clean},
  };
  for (const Case& c : cases) {
    UplinkCandidate cand;
    cand.records = {record(c.record_bits, 100, 1.0f)};
    for (const Bits& h : c.hypotheses) cand.hypotheses.push_back(hypothesis({h}));
    std::vector<DecodedBurst> span;
    resolve_uplink_slots(span, cand);
    ASSERT_EQ(span.size(), 1u) << c.name;
    EXPECT_EQ(span[0].bits, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvek::tavel
