// The slot decoder's extended rescue on generated voice slots, with the real equaliser on the signal: the
// code-word repair of an earlier slot's tail, and the timing re-search with its second voice pairing.

#include <gtest/gtest.h>

#include <random>

#include "core/tavel/codes/code.h"
#include "core/tavel/slots/slot_decoder.h"
#include "core/tavel/test_support/repair_fixtures.h"
#include "core/tavel/test_support/slot_signal.h"
#include "txgen/slots.h"

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;
using namespace testing;

constexpr std::size_t kLead = 40;
constexpr std::size_t kSlots = 4;  // slots 0..3 are sent; the pair under test is (1, 2)

std::uint64_t position_of(std::size_t k) { return 2 * (kLead + 192 * k); }

// Chained voice frames whose slot k carries the slot-type count (phase + k) mod 16; slot 2 is the later slot of
// frame 1 and carries the head of frame 2.
struct Air {
  std::vector<Bits> bits;  // as transmitted
  std::vector<Sample> samples;
};

Air voice_air(std::uint8_t phase, bool garble_slot1_field) {
  std::mt19937_64 rng(31);
  txgen::SlotItem voice;
  voice.kind = txgen::SlotItem::Kind::voice;
  const std::vector<txgen::SlotItem> items{voice};
  const auto slots = txgen::build_downlink(items, kSlots + 1, phase, rng);
  Air a;
  std::vector<std::vector<std::uint8_t>> symbols;
  for (std::size_t k = 0; k < kSlots; ++k) {
    Bits b(slots[k].bits.begin(), slots[k].bits.end());
    // A field no table knows keeps every candidate of the slot out of the slot decoder's tiers.
    if (k == 1 && garble_slot1_field)
      for (std::size_t p = kSlotTypeFieldBit; p < kSlotTypeFieldBit + kSlotTypeFieldBits; p += 2) b[p] ^= 1;
    a.bits.push_back(b);
    symbols.push_back(slot_symbols(b));
  }
  a.samples = matched_filter(modulate_slots(symbols, kLead));
  return a;
}

// Flips every third bit of the earlier slot's coded part of the voice frame (bits 294..335): no frame decodes.
Bits damaged_tail(Bits b) {
  for (std::size_t p = 294; p < kSlotBits; p += 3) b[p] ^= 1;
  return b;
}

bool same_range(const Bits& a, const Bits& b, std::size_t from, std::size_t to) {
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

struct RescueRun : SlotDecoderInputs {
  bool extended = true;
  void operator()(std::span<const Sample> samples) {
    SlotDecodeArgs a = args(default_slot_receivers());
    a.samples = samples;
    a.sps = 8;
    a.options.rescue = SlotRescue::voice_frames;
    a.options.extended = extended;
    a.options.mlse = MlsePolicy::none;
    decode_slot(a);
  }
};

struct RepairCase {
  const char* name;
  std::uint8_t phase;  // slot 2 of type 0 (a code word) for phase 14
  bool extended;
  bool repaired;
};

// Slot 2 arrives settled; slot 1 arrives with a damaged tail and candidates that no tier takes. When slot 2 is a
// code word, it picks the candidate of slot 1 whose tail completes the voice frame.
TEST(ExtendedRescueOnTheSignal, CodeWordRepairRewritesTheEarlierTailOnlyForACodeWord) {
  const RepairCase cases[] = {
      {"code word, extended", 14, true, true},
      {"code word, not extended", 14, false, false},
      {"type-5 later slot, extended", 3, true, false},
  };
  for (const RepairCase& c : cases) {
    const Air air = voice_air(c.phase, true);
    ASSERT_EQ(is_code_word(air.bits[2]), c.phase == 14) << c.name;
    const Bits before = damaged_tail(air.bits[1]);
    RescueRun r;
    r.extended = c.extended;
    r.add(make_burst(position_of(1), before, kBurstUnusable), 0.0f, false, 24);
    DecodedBurst later = make_burst(position_of(2), air.bits[2], kBurstUsable, 1.0f);
    later.code_ok = is_code_word(air.bits[2]);
    r.add(later, 0.0f, false, 24);
    r(air.samples);
    const DecodedBurst& e = r.bursts[0];
    EXPECT_EQ(r.bursts[1].bits, air.bits[2]) << c.name;  // the later slot is never touched
    if (c.repaired) {
      EXPECT_TRUE(same_range(e.bits, air.bits[1], 254, kSlotBits)) << c.name;
      EXPECT_TRUE(same_range(e.bits, before, 0, 254)) << c.name;
      EXPECT_EQ(e.burst_class, kBurstUsable) << c.name;
      ASSERT_TRUE(e.snapshot) << c.name;
      EXPECT_EQ(e.snapshot->bits, before) << c.name;
      EXPECT_EQ(e.snapshot->burst_class, kBurstUnusable) << c.name;
    } else {
      EXPECT_EQ(e.bits, before) << c.name;
      EXPECT_EQ(e.burst_class, kBurstUnusable) << c.name;
      EXPECT_FALSE(e.snapshot) << c.name;
    }
  }
}

struct RetimeCase {
  const char* name;
  bool extended;
  std::uint64_t max_sync;  // the burst decoder's best score for slot 2
  bool earlier_tail_ok;
  bool rescued;
};

// Slot 2 (type 13, no pattern in its field) was placed one symbol early: at the burst decoder's timings the
// equaliser reads it shifted and no pairing works. The late re-search window finds it, and the second voice
// pairing with slot 1's tail takes the re-searched candidate's bits 0..253.
TEST(ExtendedRescueOnTheSignal, TimingReSearchAndSecondPairingRescueAMisplacedSlot) {
  const RetimeCase cases[] = {
      {"re-searched and paired", true, 12, true, true},
      {"not extended", false, 12, true, false},
      {"full sync score: no re-search", true, 24, true, false},
      {"no voice frame with the earlier tail", true, 12, false, false},
  };
  for (const RetimeCase& c : cases) {
    const Air air = voice_air(11, false);
    ASSERT_FALSE(slot_pattern_known(air.bits[2]));
    ASSERT_TRUE(slot_pattern_known(air.bits[1]));
    const Bits own = random_slot_bits(12);
    RescueRun r;
    r.extended = c.extended;
    r.add(make_burst(position_of(1), c.earlier_tail_ok ? air.bits[1] : damaged_tail(air.bits[1]), kBurstUsable, 1.0f),
          0.0f, false, 24);
    r.add(make_burst(position_of(2) - 2, own, kBurstUnusable, 0.5f), 0.0f, false, c.max_sync);
    r(air.samples);
    const DecodedBurst& b = r.bursts[1];
    if (c.rescued) {
      EXPECT_EQ(b.burst_class, kBurstUsable) << c.name;
      EXPECT_TRUE(same_range(b.bits, air.bits[2], 0, 254)) << c.name;
      EXPECT_TRUE(same_range(b.bits, own, 254, kSlotBits)) << c.name;  // only bits 0..253 come from the candidate
      EXPECT_TRUE(b.equalized) << c.name;
      ASSERT_TRUE(b.snapshot) << c.name;
      EXPECT_EQ(b.snapshot->bits, own) << c.name;
    } else {
      EXPECT_EQ(b.burst_class, kBurstUnusable) << c.name;
      EXPECT_EQ(b.bits, own) << c.name;
      EXPECT_FALSE(b.snapshot) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvek::tavel
