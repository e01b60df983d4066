#include "txgen/slots.h"

#include <gtest/gtest.h>

#include "core/tavel/burst.h"
#include "core/tavel/link_fec.h"
#include "txgen/plan.h"

namespace orvek::txgen {
namespace {

std::vector<std::uint8_t> bytes_of(const char* hex) { return *parse_hex(hex); }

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
  for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
    EXPECT_EQ(slots[k].index, k);
    if (!slots[k].unit) continue;
    ASSERT_EQ(slots[k].unit->kind, UnitKind::link);
    const auto got = tavel::decode_link_payload({slots[k].bits, 384 * k}, {slots[k + 1].bits, 384 * (k + 1)});
    ASSERT_TRUE(got.has_value()) << "slot " << k;
    EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), slots[k].unit->payload.begin()));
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
        const auto expected = static_cast<std::uint8_t>((5 + s.index) % 16);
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
        ADD_FAILURE();
    }
    EXPECT_EQ(tavel::symbols_to_bits(s.symbols), std::vector<std::uint8_t>(s.bits.begin(), s.bits.end()));
  }
}

TEST(Downlink, EmptyListGivesIdleSlots) {
  std::mt19937_64 rng(7);
  const auto slots = build_downlink({}, 3, 0, rng);
  ASSERT_EQ(slots.size(), 3u);
  for (const auto& s : slots) EXPECT_EQ(s.kind, SlotKind::idle);
}

}  // namespace
}  // namespace orvek::txgen
