#include "core/tavel/datalink/uplink_parser.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json/write.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/datalink/uplink_fields.h"
#include "uplink_slots.h"

namespace orvek::datalink {
namespace {

using namespace testing;

constexpr std::uint16_t kHead = 0xC0DE;  // bits 254..255 of T1 and T2

// T1: link word w0 w1 EF 08 00 A1, a train-number tail travelling up as 1234M.
Bits t1_desc(std::uint8_t w0, std::uint8_t w1) {
  Bits d = zero_slot();
  put_msb(d, 142, 32, std::uint32_t{w0} << 24 | std::uint32_t{w1} << 16 | 0xEF08);
  seal_outer(d, 0x00A1);
  // The head of the T1->T2 link word, which the T2->T3 word repeats: T2's first bits, id14 repeat included.
  put_msb(d, 254, 16, kHead);
  put_msb(d, 256, 14, ((w0 << 8 | w1) & 0x3FFF) ^ 0x0500);
  put_msb(d, 270, 8, 0x5C);
  put_msb(d, 278, 16, 0x89F9);
  put_msb(d, 294, 8, 0x01);
  put_msb(d, 302, 8, 0x77);
  put_packed(d, 310, {0x12, 0x34, 13});
  return d;
}

// T2 of a T1 with id14: a vehicle's fields at bit 6, the id14 repeat at 256.
Bits t2_desc(std::uint16_t id14) {
  Bits d = zero_slot();
  const std::uint8_t P[17] = {0x00, 0x07, 0x34, 0xF2, 0x33, 0x10, 0x01, 0x01, 0x4A, 0x0B,
                              0x20, 0x03, 0x12, 0x34, 0x5E, 0x00, 0x12};
  for (std::size_t i = 0; i < 17; ++i) put_packed(d, 6 + 8 * i, {P[i]});
  put_msb(d, 254, 16, kHead);
  put_msb(d, 256, 14, id14 ^ 0x0500);
  return d;
}

Bits t3_desc() {
  Bits d = zero_slot();
  put_msb(d, 256, 14, 0x320D);
  put_msb(d, 270, 8, 0xBF);
  put_msb(d, 278, 58, 0x2AAAAAAAAAAAAAAull);
  return d;
}

struct TChain {
  Bits t1, t2, t3;
};

TChain t_chain(std::uint8_t w0 = 0x1a, std::uint8_t w1 = 0x2b) {
  TChain c{scramble(t1_desc(w0, w1)), scramble(t2_desc(static_cast<std::uint16_t>((w0 << 8 | w1) & 0x3FFF))),
           scramble(t3_desc())};
  seal_link(c.t1, c.t2);
  seal_link(c.t2, c.t3);
  return c;
}

TEST(UplinkT, T1Fields) {
  UplinkState s;
  const auto items = parse_uplink(s, slot(t_chain(0x12, 0x34).t1, 0), 0.0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "t1");
  EXPECT_EQ(items[0].summary, "1234M up id0x1234");
  const DetailMap& d = items[0].detail;
  EXPECT_EQ(at(d, "source32"), json::Value("1234ef08"));
  EXPECT_EQ(at(d, "subtype16"), json::Value("ef08"));
  EXPECT_EQ(at(d, "signal16"), json::Value("0x00a1"));
  EXPECT_EQ(at(d, "id14_decimal"), json::Value(0x1234));
  EXPECT_EQ(at(d, "repeat14"), json::Value("0x1734"));
  EXPECT_EQ(at(d, "poll_byte"), json::Value("0x77"));
  EXPECT_EQ(at(d, "verified"), json::Value("CRC+RS"));
  EXPECT_EQ(at(d, "train_no"), json::Value("1234M"));
  ASSERT_TRUE(s.t1_slot);
  EXPECT_EQ(s.t1_slot->id14, 0x1234);
}

TEST(UplinkT, T1T2T3) {
  const TChain c = t_chain();
  UplinkState s;
  ASSERT_EQ(parse_uplink(s, slot(c.t1, 100), 0.0).size(), 1u);
  const auto t2 = parse_uplink(s, slot(c.t2, 484), 0.0);
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].kind, "t2");
  EXPECT_EQ(t2[0].summary, "1234M up id0x1a2b");
  const DetailMap& d = t2[0].detail;
  EXPECT_EQ(at(d, "repeat14"), json::Value("0x1f2b"));
  EXPECT_EQ(at(d, "recognized_by"), json::Value("T1 continuation and id14 XOR 0x0500 repeat"));
  EXPECT_EQ(json::write_compact(at(d, "link_fec")), R"({"corrected_symbols":0,"verified":true})");
  const json::Value& v = at(d, "verified_fields");
  EXPECT_EQ(at(v, "fixed_ok"), json::Value(true));
  EXPECT_EQ(at(v, "formation"), json::Value("07"));
  EXPECT_EQ(at(v, "car_kind_code"), json::Value("0x34"));
  EXPECT_EQ(at(v, "car_type"), json::Value("3310"));
  EXPECT_EQ(at(v, "radio_number"), json::Value(1234));
  EXPECT_EQ(at(v, "unit"), json::Value("5e"));
  EXPECT_EQ(at(v, "partner_class"), json::Value("0012"));
  EXPECT_EQ(at(at(v, "last_station"), "hex"), json::Value("014a0b"));
  ASSERT_TRUE(s.t1_slot && s.t1_slot->t2);

  const auto t3 = parse_uplink(s, slot(c.t3, 868), 0.0);
  ASSERT_EQ(t3.size(), 1u);
  EXPECT_EQ(t3[0].kind, "t3");
  EXPECT_EQ(t3[0].summary, "1234M up id0x1a2b");
  EXPECT_EQ(at(t3[0].detail, "tail58"), json::Value("0x2aaaaaaaaaaaaaa"));
  EXPECT_EQ(at(t3[0].detail, "recognized_by"), json::Value("T1/T2 continuation, link FEC and T3 tail markers"));
  EXPECT_FALSE(s.t1_slot);
  // Nothing held any more: the same T3 one slot on is nothing.
  EXPECT_TRUE(parse_uplink(s, slot(c.t3, 1252), 0.0).empty());
}

class TUnderEachMap : public ::testing::TestWithParam<PhaseMap> {};

// A T1 carries no slot-type field of its own: it keeps the map an A report before it found, and its T2 and
// T3 confirm it through their link blocks.
TEST_P(TUnderEachMap, T1T2T3KeepTheMap) {
  const PhaseMap m = GetParam();
  const TChain c = t_chain();
  UplinkState s;
  ASSERT_EQ(ingest_uplink(s, slot(on_air(scramble(a_desc(1, 2)), m), 0), 0.0).size(), 1u);
  std::vector<std::string> kinds;
  std::uint64_t p = 384;
  for (const Bits* b : {&c.t1, &c.t2, &c.t3}) {
    for (const DatalinkRecord& r : ingest_uplink(s, slot(on_air(*b, m), p), 0.0)) {
      kinds.push_back(r.kind);
      EXPECT_EQ(r.summary, "1234M up id0x1a2b");
      EXPECT_EQ(at(r.detail, "raw_hex"), json::Value(bits_to_hex(on_air(*b, m))));
      if (m != PhaseMap::id) {
        EXPECT_EQ(at(r.detail, "phase_map"), json::Value(to_string(m)));
      }
    }
    p += 384;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"t1", "t2", "t3"}));
}

INSTANTIATE_TEST_SUITE_P(All, TUnderEachMap, ::testing::ValuesIn(kPhaseMaps),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(UplinkT, ContinuationTests) {
  const TChain c = t_chain();
  struct Case {
    std::uint64_t t2_at;
    float t2_quality;
    std::uint64_t t3_at;
    bool t2, t3, t1_held_after;
  } cases[] = {
      {387, 1.0f, 771, true, true, false},
      {388, 1.0f, 772, false, false, true},      // too far for a T2; no T2 held for the T3
      {384, 0.999f, 768, false, false, true},
      {387, 1.0f, 774, true, true, false},       // the T3 test takes six units
      {387, 1.0f, 775, true, false, false},      // and 775 expires the T1
  };
  for (const Case& k : cases) {
    UplinkState s;
    parse_uplink(s, slot(c.t1, 0), 0.0);
    const auto a = parse_uplink(s, slot(c.t2, k.t2_at, k.t2_quality), 0.0);
    EXPECT_EQ(a.size() == 1 && a[0].kind == "t2", k.t2) << k.t2_at;
    const auto b = parse_uplink(s, slot(c.t3, k.t3_at), 0.0);
    EXPECT_EQ(b.size() == 1 && b[0].kind == "t3", k.t3) << k.t3_at;
    EXPECT_EQ(s.t1_slot.has_value(), k.t1_held_after) << k.t3_at;
  }
}

TEST(UplinkT, T3NeedsTheSameWordHead) {
  TChain c = t_chain();
  Bits t1 = t1_desc(0x1a, 0x2b);
  t1[254] ^= 1;  // T1's word head now differs from T2's
  c.t1 = scramble(t1);
  seal_link(c.t1, c.t2);
  UplinkState s;
  parse_uplink(s, slot(c.t1, 0), 0.0);
  ASSERT_EQ(parse_uplink(s, slot(c.t2, 384), 0.0).size(), 1u);
  EXPECT_TRUE(parse_uplink(s, slot(c.t3, 768), 0.0).empty());
}

TEST(UplinkT, AReportLeavesTheHeldT1) {
  UplinkState s;
  parse_uplink(s, slot(t_chain().t1, 0), 0.0);
  const auto a = parse_uplink(s, slot(scramble(a_desc(1, 2)), 384), 0.0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, "report_a");
  ASSERT_TRUE(s.t1_slot);
  EXPECT_EQ(s.t1_slot->raw.position, 0u);
}

TEST(UplinkA, OuterCodeRepairsAnUnpairedA) {
  const Bits good = scramble(a_desc(3, 1234));
  struct Case {
    std::size_t flip_from, flip_to;  // raw bits flipped
    bool unpaired;
    bool report;
  } cases[] = {
      {142, 146, true, true},   // record key byte
      {175, 177, true, true},   // identifier: the slot-type field no longer reads 0xB093
      {142, 146, false, false}, // paired bursts get no repair
      {142, 190, true, false},  // six bytes of the word: beyond repair
  };
  for (const Case& k : cases) {
    Bits raw = good;
    for (std::size_t i = k.flip_from; i < k.flip_to; ++i) raw[i] ^= 1;
    UplinkState s;
    s.unpaired = k.unpaired;
    const auto items = parse_uplink(s, slot(raw, 10), 0.0);
    if (!k.report) {
      EXPECT_TRUE(items.empty()) << k.flip_from << ".." << k.flip_to;
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].summary, "無線機1234 ゾーン3 id0x264b");
    EXPECT_EQ(at(items[0].detail, "outer_erasures"), json::Value(1));
    EXPECT_EQ(at(items[0].detail, "verified"), json::Value("CRC+RS"));
    EXPECT_EQ(items[0].detail.find("formation"), nullptr) << "the tail lies outside the word repaired";
    EXPECT_EQ(at(at(items[0].detail, "unverified_tail"), "formation"), json::Value("12"));
    ASSERT_TRUE(s.pending_a);
    // The held A is the slot with the word corrected, raw and descrambled alike.
    EXPECT_EQ(s.pending_a->raw.bits, good);
    EXPECT_EQ(s.pending_a->descrambled, a_desc(3, 1234));
  }
}

TEST(UplinkA, DirectAReplacesAHeldOne) {
  UplinkState s;
  parse_uplink(s, slot(scramble(a_desc(1, 1)), 0), 0.0);
  parse_uplink(s, slot(scramble(a_desc(2, 2)), 5000), 0.0);
  ASSERT_TRUE(s.pending_a);
  EXPECT_EQ(s.pending_a->raw.position, 5000u);
  EXPECT_FALSE(s.pending_a->b_slot);
}

// Bursts of any content and length, in any order: records or none, never a crash, and what comes out is
// well-formed.
TEST(UplinkRobustness, RandomAndTruncatedBursts) {
  std::mt19937_64 rng(17);
  const Report r = report_raw(a_desc(3, 1234), b_desc(), kExampleC);
  const TChain t = t_chain();
  const std::vector<Bits> real{r.a, r.b, r.c, t.t1, t.t2, t.t3};
  UplinkState s;
  std::uint64_t pos = 1'000'000;
  for (int n = 0; n < 3000; ++n) {
    Bits bits;
    if (rng() % 2) {
      bits = real[rng() % real.size()];
      if (rng() % 2) bits.resize(rng() % 337);
      if (!bits.empty() && rng() % 3 == 0) bits[rng() % bits.size()] ^= 1;
    } else {
      bits.resize(rng() % 400);
      for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1);
    }
    const std::uint64_t step = (rng() % 4 == 0) ? rng() % 800 : 384 + rng() % 7 - 3;
    pos = (rng() % 50 == 0) ? pos - std::min<std::uint64_t>(pos, 5000) : pos + step;
    const float q = rng() % 2 ? 1.0f : 0.8f;
    for (const DatalinkRecord& rec : ingest_uplink(s, SlotBits{bits, pos, q}, kDataTime)) {
      EXPECT_EQ(rec.dir, kDirUp);
      EXPECT_EQ(rec.position, pos);
      ASSERT_TRUE(rec.detail.is_object());
      EXPECT_TRUE(rec.detail.find("raw_hex"));
      EXPECT_FALSE(rec.summary.empty());
    }
    EXPECT_LE(s.seen_order.size(), kSeenPositionsMax);
  }
}

TEST(UplinkRobustness, TruncatedReportsAreIncompleteOrUnverified) {
  const Report r = report_raw(a_desc(3, 1234), b_desc(), kExampleC);
  for (std::size_t len = 0; len <= 336; len += 8) {
    UplinkState s;
    const auto a = ingest_uplink(s, slot(r.a, 0), kDataTime);
    ASSERT_EQ(a.size(), 1u);
    const auto b = ingest_uplink(s, slot(r.b, 384), kDataTime);
    ASSERT_EQ(b.size(), 1u);
    Bits c = r.c;
    c.resize(len);
    const auto out = ingest_uplink(s, slot(c, 768), kDataTime);
    ASSERT_EQ(out.size(), 1u) << len;
    EXPECT_EQ(out[0].kind, "report_c");
    EXPECT_EQ(out[0].summary, len == 336 ? "12両 乗車率85% G車階級2 次駅014a0b 5駅先014a0c 位置12.345km" : "C枠(未検証)") << len;
  }
  // A B slot cut short still reads alone (its fields lie in the first 142 bits), but no link block vouches
  // for anything past them.
  UplinkState s;
  ingest_uplink(s, slot(r.a, 0), kDataTime);
  Bits b = r.b;
  b.resize(200);
  const auto out = ingest_uplink(s, slot(b, 384), kDataTime);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(at(at(out[0].detail, "link_fec"), "verified"), json::Value(false));
  EXPECT_EQ(out[0].detail.find("verified_fields"), nullptr);
  EXPECT_EQ(at(out[0].detail, "position_counter"), json::Value(0));
}

}  // namespace
}  // namespace orvek::datalink
