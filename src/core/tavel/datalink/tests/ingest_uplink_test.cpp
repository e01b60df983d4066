#include <gtest/gtest.h>

#include "core/tavel/datalink/ingest.h"
#include "uplink_slots.h"

namespace orvek::datalink {
namespace {

using testing::Bits;
using testing::slot;

// A report slot as the radio sends it (raw, before any turn of the constellation).
Bits a_report_raw(std::uint16_t key16 = 0x1a2b) {
  Bits d = testing::zero_slot();
  testing::put_msb(d, 142, 16, key16);
  testing::put_msb(d, 158, 16, 0x5a5a);
  testing::seal_outer(d, testing::a_identifier());
  return testing::scramble(d);
}

// A slot that carries nothing the phase-map search recognises.
Bits plain_raw(std::uint8_t seed) {
  Bits d = testing::zero_slot();
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>((i * 7 + seed) % 3 == 0);
  return d;
}


class EachPhaseMap : public ::testing::TestWithParam<PhaseMap> {};

TEST_P(EachPhaseMap, VariantUndoesTheTurn) {
  const Bits raw = a_report_raw();
  const SlotBits turned = slot(testing::on_air(raw, GetParam()), 7);
  const SlotBits back = slot_variant(turned, GetParam());
  EXPECT_EQ(back.bits, raw);
  EXPECT_EQ(back.position, 7u);
  EXPECT_TRUE(uplink_variant_ok(back.bits));
}

TEST_P(EachPhaseMap, UnpairedBurstTakesTheFirstMapThatChecksOut) {
  UplinkState s;
  ingest_uplink(s, slot(testing::on_air(a_report_raw(), GetParam()), 1000), 0.0);
  EXPECT_EQ(s.phase_map, GetParam());
  EXPECT_TRUE(s.unpaired);
  ASSERT_TRUE(s.prev_variant);
  EXPECT_EQ(s.prev_variant->bits, a_report_raw());
}

TEST_P(EachPhaseMap, PairedBurstFindsTheMapThroughTheLinkBlock) {
  // The first burst checks out under no map, so the state stays at "id"; the pair's link block then shows
  // the map both bursts were turned by.
  const Bits first = plain_raw(1);
  Bits second = plain_raw(2);
  testing::seal_link(first, second);
  UplinkState s;
  ingest_uplink(s, slot(testing::on_air(first, GetParam()), 5000), 0.0);
  EXPECT_EQ(s.phase_map, PhaseMap::id);
  ingest_uplink(s, slot(testing::on_air(second, GetParam()), 5384), 0.0);
  EXPECT_FALSE(s.unpaired);
  EXPECT_EQ(s.phase_map, GetParam());
  EXPECT_EQ(s.prev_variant->bits, second);
}

INSTANTIATE_TEST_SUITE_P(All, EachPhaseMap, ::testing::ValuesIn(kPhaseMaps),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(UplinkIngest, KeepsACurrentMapWhoseLinkBlockPasses) {
  const Bits a = a_report_raw();
  Bits b = plain_raw(3);
  testing::seal_link(a, b);
  UplinkState s;
  ingest_uplink(s, slot(testing::on_air(a, PhaseMap::inv1), 100), 0.0);
  ingest_uplink(s, slot(testing::on_air(b, PhaseMap::inv1), 100 + 387), 0.0);
  EXPECT_FALSE(s.unpaired);
  EXPECT_EQ(s.phase_map, PhaseMap::inv1);
}

TEST(UplinkIngest, MapStaysWhenNothingChecksOut) {
  UplinkState s;
  ingest_uplink(s, slot(testing::on_air(a_report_raw(), PhaseMap::rot2), 100), 0.0);
  ASSERT_EQ(s.phase_map, PhaseMap::rot2);
  // Paired (384 units on) but no link block: the map is kept.
  ingest_uplink(s, slot(plain_raw(4), 484), 0.0);
  EXPECT_FALSE(s.unpaired);
  EXPECT_EQ(s.phase_map, PhaseMap::rot2);
  // Unpaired (388 units on) and nothing checks out: back to "id".
  ingest_uplink(s, slot(plain_raw(5), 484 + 388), 0.0);
  EXPECT_TRUE(s.unpaired);
  EXPECT_EQ(s.phase_map, PhaseMap::id);
}

TEST(UplinkIngest, RepeatedPositionChangesNothing) {
  UplinkState s;
  ingest_uplink(s, slot(plain_raw(1), 100), 0.0);
  ingest_uplink(s, slot(testing::on_air(a_report_raw(), PhaseMap::rot1), 100), 0.0);
  EXPECT_EQ(s.prev_raw->bits, plain_raw(1));
  EXPECT_EQ(s.phase_map, PhaseMap::id);
  EXPECT_EQ(s.seen_order.size(), 1u);
}

TEST(UplinkIngest, PositionGoingBackResets) {
  UplinkState s;
  ingest_uplink(s, slot(testing::on_air(a_report_raw(), PhaseMap::rot3), 1000), 0.0);
  ingest_uplink(s, slot(plain_raw(2), 1384), 0.0);
  ASSERT_EQ(s.phase_map, PhaseMap::rot3);
  s.t1_slot = HeldT1{};
  ingest_uplink(s, slot(plain_raw(3), 999), 0.0);
  EXPECT_EQ(s.phase_map, PhaseMap::id);
  EXPECT_FALSE(s.t1_slot);
  EXPECT_EQ(s.seen_order.size(), 1u);
  EXPECT_EQ(*s.last_slot_position, 999u);
  // The position seen before the reset is new again.
  ingest_uplink(s, slot(plain_raw(4), 1000), 0.0);
  EXPECT_EQ(s.seen_order.size(), 2u);
}

TEST(UplinkIngest, DuplicateFilterForgetsTheOldestBeyondItsBound) {
  UplinkState s;
  for (std::uint64_t p = 0; p <= kSeenPositionsMax; ++p) ingest_uplink(s, SlotBits{{}, p, 1.0f}, 0.0);
  EXPECT_EQ(s.seen_order.size(), kSeenPositionsMax);
  EXPECT_EQ(s.seen_positions.size(), kSeenPositionsMax);
  EXPECT_FALSE(s.seen_positions.contains(0));
  EXPECT_EQ(s.seen_order.front(), 1u);
}

TEST(UplinkIngest, BurstNoMapChecksOutForIsStillParsed) {
  // A B report on its own: unpaired, no slot-type field, so "id"; the parser still reads its data time.
  UplinkState s;
  s.phase_map = PhaseMap::rot1;
  s.last_slot_position = 10;
  const Bits b = testing::scramble(testing::b_desc());
  const auto recs = ingest_uplink(s, slot(b, 5000), testing::kDataTime);
  EXPECT_EQ(s.phase_map, PhaseMap::id);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, "report_b");
  EXPECT_EQ(recs[0].summary, "1234M 12:34:56 位置12.345km(未検証) (未検証)");  // no block checked it
  EXPECT_EQ(testing::at(recs[0].detail, "raw_hex"), json::Value(bits_to_hex(b)));
  EXPECT_EQ(recs[0].detail.find("phase_map"), nullptr);
  EXPECT_EQ(testing::at(recs[0].detail, "linked_a"), json::Value(false));
  EXPECT_TRUE(s.had_records);
}

TEST(UplinkIngest, DispatchesByForm) {
  DatalinkState st = UplinkState{};
  datalink_ingest(st, slot(testing::on_air(a_report_raw(), PhaseMap::inv3), 42), 0.0);
  EXPECT_EQ(std::get<UplinkState>(st).phase_map, PhaseMap::inv3);
}

}  // namespace
}  // namespace orvek::datalink
