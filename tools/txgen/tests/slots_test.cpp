/*
 * Tests how messages become slots, with no signal in between. SlotItem lists go through
 * build_downlink or build_uplink_burst, and the resulting bits and symbols are fed to the
 * receiver's own decoders, which must return what was put in without correcting anything. Each
 * built slot carries its bits, its symbols and, where a coded block begins, a unit with the
 * payload sent, so random payloads can be checked as well as given ones. Generators are seeded
 * with fixed numbers to keep the runs repeatable.
 */
#include "txgen/slots.h"

#include <gtest/gtest.h>

#include "core/tavel/burst.h"
#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/codes/voice_frame.h"
#include "core/tavel/codes/link_fec.h"
#include "txgen/plan.h"

namespace orvek::txgen {
namespace {

std::vector<std::uint8_t> bytes_of(const char* hex) { return *parse_hex(hex); }

// The bits pass through unchanged although the sync fields are fixed, so slot_symbols must lay
// them around those fields. Three fields of 8 symbols leave 192 - 24 = 168 symbols for bits.
TEST(SlotSymbols, RoundTripThroughTheReceiversBitOrder) {
  std::mt19937_64 rng(1);
  SlotBits bits{};
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1);
  const SlotSymbols sym = slot_symbols(bits);
  const auto back = tavel::symbols_to_bits(sym);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bits.begin()));
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(sym[15 + k], tavel::sync_pattern_a[k]);
    EXPECT_EQ(sym[79 + k], tavel::sync_pattern_a[k]);
    EXPECT_EQ(sym[143 + k], tavel::sync_pattern_b[k]);
  }
  // The idle slot carries the same sync fields.
  const SlotSymbols& idle = idle_slot_symbols();
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(idle[15 + k], tavel::sync_pattern_a[k]);
    EXPECT_EQ(idle[143 + k], tavel::sync_pattern_b[k]);
  }
}

// An empty payload leaves the content to the builder and its generator. Tests then compare with
// unit->payload, which records what was sent.
SlotItem link(std::vector<std::uint8_t> payload = {}) {
  SlotItem i;
  i.kind = SlotItem::Kind::link;
  i.payload = std::move(payload);
  return i;
}

SlotItem simple(SlotItem::Kind k, int reference = 1) {
  SlotItem i;
  i.kind = k;
  i.reference = reference;
  return i;
}

TEST(Downlink, LinkBlocksDecodeBackToTheirPayloads) {
  const auto p1 = bytes_of("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C");
  const std::vector<SlotItem> items{link(p1), link(), simple(SlotItem::Kind::idle), link(), simple(SlotItem::Kind::reference, 3)};
  std::mt19937_64 rng(5);
  const auto slots = build_downlink(items, 40, 0, rng);
  ASSERT_EQ(slots.size(), 40u);

  std::size_t decoded = 0;
  // A unit sits on the slot where its block begins and the block ends in the next slot, so the
  // loop stops one short of the end.
  for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
    EXPECT_EQ(slots[k].index, k);
    if (!slots[k].unit) continue;
    ASSERT_EQ(slots[k].unit->kind, UnitKind::link);
    const auto got = tavel::decode_link_payload({slots[k].bits, 384 * k}, {slots[k + 1].bits, 384 * (k + 1)});
    ASSERT_TRUE(got.has_value()) << "slot " << k;
    EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), slots[k].unit->payload.begin()));
    // Nothing disturbed the bits, so a single correction would mean that encoder and decoder
    // disagree somewhere.
    EXPECT_EQ(got->corrected, 0u);
    ++decoded;
  }
  EXPECT_EQ(slots[0].unit->payload, p1);
  // Each cycle of 5 items gives 3 link blocks; the last may be cut off by the end of the stream.
  EXPECT_GE(decoded, 3u * 40 / 9 - 1);
}

TEST(Downlink, SlotKindsTypesAndAdvancingCount) {
  const std::vector<SlotItem> items{simple(SlotItem::Kind::fill), simple(SlotItem::Kind::idle),
                                    simple(SlotItem::Kind::reference, 2), simple(SlotItem::Kind::fill)};
  std::mt19937_64 rng(6);
  const auto slots = build_downlink(items, 32, 5, rng);
  for (const auto& s : slots) {
    switch (s.kind) {
      case SlotKind::data: {
        // The count starts at 5, the third argument, and moves on with every slot whatever its
        // kind: slot 0 has 5 and slot 11 is back at 0.
        const auto expected = static_cast<std::uint8_t>((5 + s.index) % 16);
        // 13 has no type field, so a slot whose turn it is cannot carry the count. Slot 8 is the
        // first, since 5 + 8 = 13.
        if (expected == 13) {
          EXPECT_FALSE(slot_type_field(13).has_value());
        } else {
          EXPECT_EQ(s.slot_type, expected) << "slot " << s.index;
        }
        break;
      }
      case SlotKind::idle:
        EXPECT_EQ(s.symbols, idle_slot_symbols());
        break;
      case SlotKind::reference:
        EXPECT_EQ(s.reference, 2);
        EXPECT_EQ(s.slot_type, 12);
        EXPECT_TRUE(tavel::slot_pattern_known(s.bits));
        break;
      case SlotKind::uplink:
        // A downlink must not contain uplink slots at all.
        ADD_FAILURE();
    }
    EXPECT_EQ(tavel::symbols_to_bits(s.symbols), std::vector<std::uint8_t>(s.bits.begin(), s.bits.end()));
  }
}

// With nothing to send the stream must still have the length asked for.
TEST(Downlink, EmptyListGivesIdleSlots) {
  std::mt19937_64 rng(7);
  const auto slots = build_downlink({}, 3, 0, rng);
  ASSERT_EQ(slots.size(), 3u);
  for (const auto& s : slots) EXPECT_EQ(s.kind, SlotKind::idle);
}

}  // namespace
}  // namespace orvek::txgen

namespace orvek::txgen {
namespace {

TEST(Downlink, VoiceFramesDecodeWithTheirShortLinks) {
  std::mt19937_64 bits_rng(3);
  // A voice payload holds one bit per byte, 158 in all: 80 sent uncoded, then 78 coded. The checks
  // below split it at the same place.
  std::vector<std::uint8_t> given(158);
  for (auto& b : given) b = static_cast<std::uint8_t>(bits_rng() & 1);
  SlotItem v1;
  v1.kind = SlotItem::Kind::voice;
  v1.payload = given;
  SlotItem v2;
  v2.kind = SlotItem::Kind::voice;
  SlotItem l;
  l.kind = SlotItem::Kind::link;
  const std::vector<SlotItem> items{v1, v2, l, v2};
  std::mt19937_64 rng(11);
  const auto slots = build_downlink(items, 12, 2, rng);
  std::size_t voices = 0;
  for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
    if (!slots[k].unit || slots[k].unit->kind != UnitKind::voice) continue;
    // The voice decoder works on descrambled bits, unlike decode_link_payload, which is given the
    // slots as sent.
    const auto a = tavel::descramble_slot(slots[k].bits);
    const auto b = tavel::descramble_slot(slots[k + 1].bits);
    const auto f = tavel::decode_voice_frame(*a, *b, true);
    EXPECT_EQ(f.errors, 0u) << k;
    EXPECT_TRUE(f.header_ok);
    EXPECT_FALSE(f.all_zero);
    EXPECT_EQ(f.link_corrections, std::optional<std::uint8_t>(0));
    const auto& sent = slots[k].unit->payload;
    EXPECT_TRUE(std::equal(f.uncoded_bits.begin(), f.uncoded_bits.end(), sent.begin()));
    EXPECT_TRUE(std::equal(f.coded_bits.begin(), f.coded_bits.end(), sent.begin() + 80));
    // The later slot's type field is the advancing count's, and the short link protects it.
    const auto expected = static_cast<std::uint8_t>((2 + k + 1) % 16);
    if (expected != 13) {
      EXPECT_EQ(slots[k + 1].slot_type, expected) << k;
    }
    ++voices;
  }
  EXPECT_GE(voices, 6u);
  EXPECT_EQ(slots[0].unit->payload, given);
}

TEST(Uplink, BurstCarriesPreambleOuterWordAndLinks) {
  SlotItem item;
  item.kind = SlotItem::Kind::uplink;
  item.payload = {0xDE, 0xAD, 0xBE, 0xEF};
  item.identifier = 0x1234;
  // Two link blocks need three slots, as each block spans a neighbouring pair. The second is empty
  // and gets its content from the generator.
  item.links = {std::vector<std::uint8_t>(28, 0x11), {}};
  std::mt19937_64 rng(4);
  const auto slots = build_uplink_burst(item, 7, rng);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_TRUE(slots[0].first_of_burst);
  EXPECT_FALSE(slots[1].first_of_burst);
  for (const auto& s : slots) {
    EXPECT_EQ(s.kind, SlotKind::uplink);
    EXPECT_EQ(s.burst, 7u);
    EXPECT_EQ(tavel::symbols_to_bits(s.symbols), std::vector<std::uint8_t>(s.bits.begin(), s.bits.end()));
  }
  // The first 87 symbols are the known start of an uplink slot: preamble bits around two sync fields.
  const auto& pre = uplink_preamble_bits();
  std::size_t bit = 0;
  for (std::size_t i = 0; i < 87; ++i) {
    if ((i >= 15 && i <= 22) || i >= 79) {
      // Both sync fields map onto the same 8 symbols: i = 15 and i = 79 give index 0, i = 22 and i
      // = 86 give index 7.
      EXPECT_EQ(slots[0].symbols[i], tavel::sync_pattern_a[(i - 15) % 64 % 8]) << i;
    } else {
      EXPECT_EQ(slots[0].symbols[i], tavel::dibit_symbol(pre[bit], pre[bit + 1])) << i;
      bit += 2;
    }
  }
  // 87 symbols less 16 of sync leave 71, with two bits each: 142.
  EXPECT_EQ(bit, 142u);
  // The outer word decodes from the descrambled first slot with its identifier.
  const auto d0 = tavel::descramble_slot(slots[0].bits);
  // The decoder is given the identifier the burst was built with; the outer word is checked
  // against it.
  const auto outer = datalink::outer_decode(*d0, 0x1234);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->corrected, 0u);
  EXPECT_TRUE(std::equal(item.payload.begin(), item.payload.end(), outer->word.begin()));
  // Link blocks between consecutive slots.
  for (std::size_t k = 0; k < 2; ++k) {
    const auto got = tavel::decode_link_payload({slots[k].bits, 384 * k}, {slots[k + 1].bits, 384 * (k + 1)});
    ASSERT_TRUE(got.has_value()) << k;
    EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), slots[k].unit->payload.begin()));
  }
  EXPECT_EQ(slots[0].unit->payload, item.links[0]);
  // The last slot only completes the block begun before it, so it starts none of its own.
  EXPECT_FALSE(slots[2].unit.has_value());
}

TEST(ShortLink, FieldDecodesAndCorrects) {
  const std::array<std::uint8_t, 6> msg{1, 2, 3, 4, 5, 6};
  auto field = short_link_field(msg);
  auto ok = tavel::decode_short_link(field);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->bits, field);
  // Two flipped bits far apart must both be found, and the decoder must report how many it
  // corrected.
  field[9] ^= 1;
  field[100] ^= 1;
  ok = tavel::decode_short_link(field);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->corrected, 2u);
}

}  // namespace
}  // namespace orvek::txgen
