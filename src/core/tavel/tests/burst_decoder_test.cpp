/*
 * Checks slot decoding stage by stage on generated slots whose bits are known: sync search, timing
 * search, demotion of weak bursts, pairing of neighbouring slots, then the whole span decode.
 * Signals start as a link_chain, where neighbouring slots share a valid link block, and are
 * modulated and filtered when a stage reads samples; the pairing and demotion tests build bursts
 * by hand instead. Stages hand results on through the burst vector and a BurstDecodeWork with one
 * entry per burst, so a test can fill in that state and enter at a later stage. Positions count
 * half symbols of 4 samples, which makes one slot 384 long.
 */
#include "core/tavel/slots/burst_decoder.h"

#include <gtest/gtest.h>

#include "core/tavel/decode.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/demod/framesync.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/test_support/slot_signal.h"

namespace orvek::tavel {
namespace {

using testing::link_chain;
using testing::modulate_slots;
using testing::random_payloads;
using testing::slot_symbols;

// Each vector must hold at least 336 bits: slot_symbols reads 168 dibits without a length check
// and sets them around three 8-symbol sync fields, 192 symbols in all.
std::vector<std::vector<std::uint8_t>> symbols_of(const std::vector<std::vector<std::uint8_t>>& slots) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : slots) out.push_back(slot_symbols(s));
  return out;
}

// Stands for a burst as an earlier stage would leave it. The midamble is the share of the 24 sync
// symbols that match, so 0.5 means 12 matches.
DecodedBurst burst_with(std::uint64_t position, std::vector<std::uint8_t> bits, std::uint8_t cls, float midamble) {
  DecodedBurst b;
  b.position = position;
  set_burst_bits(b, std::move(bits));
  b.burst_class = cls;
  b.midamble = midamble;
  return b;
}

// The same seed gives the same bits, so a test can call this again later to check that a burst was
// left unchanged.
std::vector<std::uint8_t> far_from_references(unsigned seed) {
  // Random bits are ~140 bits from every reference burst.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(336);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() & 1);
  return b;
}

TEST(SyncSearch, CleanSlotsBecomeUsableBurstsWithTheirBits) {
  // Seven payloads give eight slots, since the last block needs one more slot for its remaining
  // 254 bits.
  const auto slots = link_chain(random_payloads(7, 1));
  const auto x = matched_filter(modulate_slots(symbols_of(slots), 40));
  const DemodResult d = demodulate(8, x, 40);
  const auto cands = frame_sync(d.symbols);
  ASSERT_FALSE(cands.empty());
  // The first candidate may belong to any slot, so only its offset within a slot is checked; it
  // must equal the 40 lead symbols.
  EXPECT_EQ(cands[0].position % 192, 40u);
  const auto bursts = sync_search(d, cands);
  ASSERT_GE(bursts.size(), slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const DecodedBurst& b = bursts[k];
    // Symbol positions double into half symbols: slot 1 starts at symbol 232, so its burst is at
    // 464.
    EXPECT_EQ(b.position, 2 * (40 + 192 * k));
    EXPECT_EQ(b.bits, slots[k]) << k;
    EXPECT_EQ(b.burst_class, kBurstUsable);
    EXPECT_FLOAT_EQ(b.midamble, 1.0f);
    EXPECT_GT(b.gridlock, 0.9f);
    EXPECT_EQ(b.head_bits.size(), 256u);
  }
}

TEST(SyncSearch, IdleAndQuietSlotsAreClassified) {
  // Loud idle slot: class 0. Build magnitudes so the median is low and the idle slot is loud.
  DemodResult d;
  const std::size_t n = 192 * 6;
  d.symbols.assign(n, 0);
  d.phases.assign(n, 1.0f);  // 4φ = 4 rad: far from the grid, low gridlock
  d.magnitudes.assign(n, 1.0f);
  // Only slot 1, symbols 192 to 383, is made loud. The other five slots keep the median magnitude
  // at 1, half the idle slot's level.
  for (std::size_t i = 0; i < 192; ++i) {
    d.symbols[192 + i] = idle_slot_pattern[i];
    d.magnitudes[192 + i] = 2.0f;
  }
  std::vector<FrameSyncCandidate> c(6);
  for (std::size_t k = 0; k < 6; ++k) c[k].position = 192 * k;
  const auto b = sync_search(d, c);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[1].burst_class, kBurstIdle);
  EXPECT_EQ(b[0].burst_class, kBurstUnusable);  // quiet and off the grid
  // A candidate reaching past the last symbol ends the search.
  c.push_back({});
  // A slot starting at 1152 - 100 = 1052 would need symbols up to 1244. The entry added after it
  // must give no burst either, because the search stops here and does not skip ahead.
  c.back().position = n - 100;
  c.push_back({});
  EXPECT_EQ(sync_search(d, c).size(), 6u);
}

TEST(DecodeBurst, IdleBurstsAreLeftAloneAndCodeWordsPromoted) {
  const auto slots = link_chain(random_payloads(3, 2));
  const auto x = matched_filter(modulate_slots(symbols_of(slots), 0));
  // Both bursts lie on real slots of x but hold zero bits and a low midamble, so a timing search
  // that touched them would show in the values checked below.
  std::vector<DecodedBurst> b = {burst_with(0, std::vector<std::uint8_t>(336, 0), kBurstIdle, 0.1f),
                                 burst_with(384, std::vector<std::uint8_t>(336, 0), kBurstUnusable, 0.1f)};
  // A verified code word outweighs the midamble of 0.1: the burst becomes usable with its bits as
  // they are.
  b[1].code_ok = true;
  decode_burst(8, x, b);
  EXPECT_EQ(b[0].bits, std::vector<std::uint8_t>(336, 0));
  EXPECT_EQ(b[0].burst_class, kBurstIdle);
  EXPECT_FLOAT_EQ(b[0].midamble, 0.1f);
  EXPECT_EQ(b[1].bits, std::vector<std::uint8_t>(336, 0));
  EXPECT_EQ(b[1].burst_class, kBurstUsable);
}

TEST(DecodeBurst, TimingSearchRaisesMidambleAndKeepsCandidates) {
  const auto slots = link_chain(random_payloads(3, 3));
  const auto x = matched_filter(modulate_slots(symbols_of(slots), 0));
  // With no lead symbols, position 384 is the start of slot 1, whose bits the best candidate must
  // reproduce.
  std::vector<DecodedBurst> b = {burst_with(384, far_from_references(5), kBurstUnusable, 0.2f)};
  BurstDecodeWork work(1);
  search_burst_timings(8, x, b, false, work);
  // Full score: eight sync symbols in each of the three 64-symbol parts of the slot.
  EXPECT_EQ(work.max_sync_score[0], 24u);
  ASSERT_TRUE(work.best_timing[0]);
  // Clean pulses peak on the grid: the earliest offset with the best score is 0.
  EXPECT_EQ(*work.best_timing[0], 0.0f);
  EXPECT_FLOAT_EQ(b[0].midamble, 1.0f);
  ASSERT_FALSE(work.burst_candidates[0].empty());
  EXPECT_LE(work.burst_candidates[0].size(), kMaxBurstCandidates);
  EXPECT_EQ(work.burst_candidates[0][0].bits, slots[1]);
  // No candidate qualified (random data is neither a code word, a reference burst nor a known pattern), so the
  // burst keeps the bits it came with.
  EXPECT_EQ(b[0].bits, far_from_references(5));
}

struct DemotionCase {
  float midamble;
  bool linked;
  std::size_t flips_from_reference;  // 0 = random bits
  std::uint8_t expected_class;
};

TEST(DecodeBurst, DemotionOfWeakBursts) {
  const DemotionCase cases[] = {
      {0.74f, false, 0, kBurstUnusable}, {0.75f, false, 0, kBurstUsable}, {0.74f, true, 0, kBurstUsable},
      {0.74f, false, 40, kBurstUsable},  {0.74f, false, 41, kBurstUnusable},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bits;
    if (c.flips_from_reference == 0) {
      bits = far_from_references(9);
    } else {
      const auto& ref = reference_bursts()[2];
      bits.assign(ref.begin(), ref.end());
      bits.resize(336, 0);
      // Flips six bits apart never hit the same bit twice, so the distance from the reference
      // equals the count; the 41st flip lands on bit 240.
      for (std::size_t k = 0; k < c.flips_from_reference; ++k) bits[k * 6] ^= 1;
    }
    std::vector<DecodedBurst> b = {burst_with(0, bits, kBurstUsable, c.midamble)};
    BurstDecodeWork work(1);
    work.linked[0] = c.linked ? 1 : 0;
    demote_weak_bursts(b, work);
    EXPECT_EQ(b[0].burst_class, c.expected_class) << c.midamble << " " << c.flips_from_reference;
  }
  // Fewer than 280 bits are demoted too.
  std::vector<DecodedBurst> b = {burst_with(0, std::vector<std::uint8_t>(279, 0), kBurstUsable, 0.5f)};
  demote_weak_bursts(b, BurstDecodeWork(1));
  EXPECT_EQ(b[0].burst_class, kBurstUnusable);
}

// Bursts of a link chain with the current slot damaged in `bad_bytes` link bytes.
std::vector<DecodedBurst> damaged_pair(const std::vector<std::vector<std::uint8_t>>& slots, std::size_t bad_bytes,
                                       std::uint64_t gap = 384) {
  // Slot 0 ends with the block's first 82 bits and slot 1 opens with the other 254. Bit 8k + 3 of
  // slot 1 is therefore block bit 85 + 8k, in byte 10 + k, and each flip damages a different byte.
  auto cur = slots[1];
  for (std::size_t k = 0; k < bad_bytes; ++k) cur[8 * k + 3] ^= 1;  // link bytes 10.. of the block
  return {burst_with(1000, slots[0], kBurstUsable, 1.0f), burst_with(1000 + gap, cur, kBurstUnusable, 0.5f)};
}

TEST(PairSlotLinks, RepairsTheCurrentSlotFromTheLinkBlock) {
  const auto slots = link_chain(random_payloads(1, 4));
  auto b = damaged_pair(slots, 5);
  // No candidates are stored for either burst, so pairing has only the bursts' own bits to work
  // with.
  BurstDecodeWork work(2);
  pair_slot_links(b, work);
  EXPECT_EQ(work.linked[1], 1);
  EXPECT_EQ(work.seeded[1], 1);  // the burst's own bits were tried first
  EXPECT_EQ(b[1].bits.size(), 336u);
  // Only the first 254 bits belong to this link block; the rest would open the next block, which
  // this chain does not have.
  EXPECT_TRUE(std::equal(slots[1].begin(), slots[1].begin() + 254, b[1].bits.begin()));
  EXPECT_EQ(b[1].corrected, 5);
  EXPECT_EQ(b[1].burst_class, kBurstUsable);
  // The repair corrects bits but leaves the sync score alone: 12 of 24 is the 0.5 the burst came
  // with.
  EXPECT_FLOAT_EQ(b[1].midamble, 12.0f / 24.0f);
  EXPECT_EQ(b[0].bits, slots[0]);
}

TEST(PairSlotLinks, OnlyExactlyOneSlotApart) {
  const auto slots = link_chain(random_payloads(1, 4));
  for (std::uint64_t gap : {383u, 385u}) {
    // Two byte errors are within what the block can correct, so the gap, one unit off 384, is what
    // prevents the link.
    auto b = damaged_pair(slots, 2, gap);
    BurstDecodeWork work(2);
    pair_slot_links(b, work);
    EXPECT_EQ(work.linked[1], 0) << gap;
    EXPECT_EQ(b[1].burst_class, kBurstUnusable);
  }
}

TEST(PairSlotLinks, FillerBlocksAreIgnored) {
  LinkData filler{};
  filler[0] = 0xC0;
  auto slots = link_chain({filler});
  // A single byte error is correctable, so the block is passed over for its filler content and not
  // for the damage.
  auto b = damaged_pair(slots, 1);
  BurstDecodeWork work(2);
  pair_slot_links(b, work);
  EXPECT_EQ(work.linked[1], 0);

}

TEST(PairSlotLinks, ShortPreviousSlotKeepsItsBits) {
  const auto slots = link_chain(random_payloads(1, 6));
  auto b = damaged_pair(slots, 1);
  // Cutting at 300 bits leaves 46 of the 82 link bits, too few to form the block from the burst
  // itself.
  std::vector<std::uint8_t> short_prev(slots[0].begin(), slots[0].begin() + 300);
  set_burst_bits(b[0], short_prev);
  BurstDecodeWork work(2);
  work.burst_candidates[0].push_back({slots[0], 24, {0, 0, 1}, 0});  // the previous slot's candidate pairs
  pair_slot_links(b, work);
  EXPECT_EQ(work.linked[1], 1);
  EXPECT_EQ(b[0].bits, short_prev);
}

// The bits with the slot-type field of type 6 written over them.
std::vector<std::uint8_t> with_type6_field(std::vector<std::uint8_t> bits) {
  const char* type6 = "1111100100100000";
  for (std::size_t k = 0; k < 16; ++k) bits[kSlotTypeFieldBit + k] = static_cast<std::uint8_t>(type6[k] - '0');
  return bits;
}

// A slot read at an off timing as showing a slot-type pattern that its reading at the best timing does not show.
struct DoubtfulPatternCase {
  const char* name;
  bool unconfirmed;       // pass 1 found the pattern only at an off timing
  bool previous_garbled;  // no reading of the earlier slot gives a valid link block
  bool repaired;
};

TEST(PairSlotLinks, AnUnconfirmedSlotTypePatternGivesWayToTheLinkBlock) {
  const auto slots = link_chain(random_payloads(1, 12));
  const auto misread = with_type6_field(slots[1]);
  // These two checks guard the setup: the pattern must come from the overwritten field alone, or
  // the cases below would prove nothing.
  ASSERT_TRUE(slot_pattern_known(misread));
  ASSERT_FALSE(slot_pattern_known(slots[1]));

  const DoubtfulPatternCase cases[] = {
      {"unconfirmed pattern, block verifies", true, false, true},
      {"pattern read at the best timing", false, false, false},
      {"unconfirmed pattern, no block", true, true, false},
  };
  for (const auto& c : cases) {
    // Random bits in the earlier slot give no valid block with either reading of the later one.
    const auto prev = c.previous_garbled ? far_from_references(13) : slots[0];
    std::vector<DecodedBurst> b = {burst_with(1000, prev, kBurstUsable, 1.0f),
                                   burst_with(1384, misread, kBurstUsable, 22.0f / 24.0f)};
    BurstDecodeWork work(2);
    // The misread scores 22 of 24 and the clean reading 24, so a repair can be told from the
    // midamble as well as from the bits.
    work.burst_candidates[1] = {{misread, 22, {0, 0, 1}, 0}, {slots[1], 24, {0, 0, 1}, 0}};
    work.unconfirmed_pattern[1] = c.unconfirmed ? 1 : 0;
    pair_slot_links(b, work);
    EXPECT_EQ(work.linked[1], c.repaired ? 1 : 0) << c.name;
    // With candidates already stored, the burst's own bits are not added as a further one, and the
    // list stays at two.
    EXPECT_EQ(work.seeded[1], 0) << c.name;
    EXPECT_EQ(work.burst_candidates[1].size(), 2u) << c.name;
    if (c.repaired) {
      EXPECT_TRUE(std::equal(slots[1].begin(), slots[1].begin() + 254, b[1].bits.begin())) << c.name;
      EXPECT_FALSE(slot_type_from_pattern(b[1].bits)) << c.name;
      EXPECT_FLOAT_EQ(b[1].midamble, 1.0f) << c.name;  // the clean reading's score
      EXPECT_EQ(b[1].corrected, 0) << c.name;
    } else {
      // Without a repair neither burst may change, including the earlier one.
      EXPECT_EQ(b[1].bits, misread) << c.name;
      EXPECT_FLOAT_EQ(b[1].midamble, 22.0f / 24.0f) << c.name;
      EXPECT_EQ(b[0].bits, prev) << c.name;
    }
  }
}

TEST(DecodeBurst, ASlotTypePatternReadAtTheBestTimingIsConfirmed) {
  const auto slots = link_chain(random_payloads(2, 14));
  const auto typed = with_type6_field(slots[1]);
  const auto x = matched_filter(modulate_slots(symbols_of({slots[0], typed, slots[2]}), 0));
  std::vector<DecodedBurst> b = {burst_with(384, far_from_references(15), kBurstUnusable, 0.2f)};
  BurstDecodeWork work(1);
  search_burst_timings(8, x, b, false, work);
  // The known pattern qualifies the candidate, so its bits replace the random ones. Plain random
  // data in the timing search test above does not qualify and leaves the burst's bits alone.
  EXPECT_EQ(b[0].bits, typed);
  EXPECT_EQ(b[0].burst_class, kBurstUsable);
  EXPECT_EQ(work.unconfirmed_pattern[0], 0);
}

TEST(DecodeSpan, CleanDownlinkStreamGivesEverySlotWithItsBits) {
  const auto payloads = random_payloads(20, 8);
  const auto slots = link_chain(payloads);
  // These samples skip the matched_filter call that the tests of single stages make before
  // decoding.
  const auto x = modulate_slots(symbols_of(slots), 77, 30.0, 3);
  const auto bursts = decode_span(x);
  std::size_t found = 0;
  for (const auto& b : bursts) {
    // Bursts found in the random lead symbols, or past the last slot further down, are not part of
    // the sent data and are passed over.
    if (b.position < 2 * 77) continue;
    const std::size_t k = (b.position - 2 * 77) / 384;
    // The division rounds down, so alignment needs its own check: position 539 also gives k = 1,
    // but slot 1 is at 154 + 384 = 538.
    ASSERT_EQ(b.position, 2 * 77 + 384 * k);
    if (k >= slots.size()) continue;
    EXPECT_EQ(b.bits, slots[k]) << k;
    ++found;
  }
  EXPECT_EQ(found, slots.size());
}

TEST(DecodeSpan, ShortOrBrokenInputGivesNoBursts) {
  EXPECT_TRUE(decode_span(std::vector<Sample>(47)).empty());
  // 383 symbols, one short of two whole slots.
  EXPECT_TRUE(decode_span(std::vector<Sample>(8 * 383)).empty());
  std::mt19937 rng(1);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Sample> x(2000 + rng() % 8000);
    for (auto& v : x) {
      const unsigned r = rng() % 100;
      // About one sample in a hundred is not a number and another one is zero; the rest are small
      // whole numbers. The fixed seed makes a failing trial repeatable.
      v = r == 0 ? Sample(std::nanf(""), 0) : r == 1 ? Sample(0, 0) : Sample(float(rng() % 7) - 3, float(rng() % 5) - 2);
    }
    const auto b = decode_span(x);
    // Noise may still produce bursts, so only the upper limit of one slot's bits is required.
    for (const auto& d : b) EXPECT_LE(d.bits.size(), 336u);
  }
}

}  // namespace
}  // namespace orvek::tavel
