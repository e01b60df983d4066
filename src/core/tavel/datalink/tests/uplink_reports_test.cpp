#include <gtest/gtest.h>

#include <functional>

#include "base/json/write.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/datalink/uplink_parser.h"
#include "core/tavel/datalink/uplink_reports.h"
#include "core/tavel/datalink/uplink_summary.h"
#include "uplink_slots.h"

namespace orvek::datalink {
namespace {

using namespace testing;

class ReportUnderEachMap : public ::testing::TestWithParam<PhaseMap> {};

TEST_P(ReportUnderEachMap, ABCDecodeWithSummariesAndDetails) {
  const PhaseMap m = GetParam();
  const Report r = report_raw(a_desc(3, 1234), b_desc(), kExampleC);
  UplinkState s;
  const std::uint64_t p0 = 1'000'000;
  auto ra = ingest_uplink(s, slot(on_air(r.a, m), p0), kDataTime);
  auto rb = ingest_uplink(s, slot(on_air(r.b, m), p0 + 384), kDataTime + 0.25);
  auto rc = ingest_uplink(s, slot(on_air(r.c, m), p0 + 768), kDataTime + 0.5);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  ASSERT_EQ(rc.size(), 1u);

  EXPECT_EQ(ra[0].kind, "report_a");
  EXPECT_EQ(ra[0].summary, "無線機1234 ゾーン3 id0x264b");
  EXPECT_EQ(ra[0].dir, kDirUp);
  EXPECT_EQ(ra[0].position, p0);
  EXPECT_EQ(at(ra[0].detail, "record_key"), json::Value("0x264b"));
  EXPECT_EQ(json::write_compact(at(ra[0].detail, "unverified_tail")), R"({"formation":"12","poll_byte":"0x48"})");
  EXPECT_EQ(at(ra[0].detail, "raw_hex"), json::Value(bits_to_hex(on_air(r.a, m))));

  EXPECT_EQ(rb[0].kind, "report_b");
  EXPECT_EQ(rb[0].summary, "1234M 12:34:56 位置12.345km(未検証) 通告あり (A連結)");
  const json::Value& b = rb[0].detail;
  EXPECT_EQ(at(b, "linked_a"), json::Value(true));
  EXPECT_EQ(at(b, "id14"), json::Value("0x264b"));
  EXPECT_EQ(at(b, "train_no"), json::Value("1234M"));
  EXPECT_EQ(at(b, "rx_minus_data_seconds"), json::Value(0.25));
  EXPECT_EQ(at(b, "accepted_by"), json::Value());
  EXPECT_EQ(b.find("reception"), nullptr);
  EXPECT_EQ(json::write_compact(at(b, "link_fec")), R"({"corrected_symbols":0,"verified":true})");
  EXPECT_EQ(at(at(b, "verified_fields"), "train_no"), json::Value("回1234M"));
  EXPECT_EQ(at(at(b, "verified_fields"), "number_phase"), json::Value("新規設定"));

  EXPECT_EQ(rc[0].kind, "report_c");
  EXPECT_EQ(rc[0].summary, "12両 乗車率85% G車階級2 次駅014a0b 5駅先014a0c 位置12.345km");
  const json::Value& c = at(rc[0].detail, "verified_fields");
  EXPECT_EQ(at(c, "checksum_ok"), json::Value(true));
  EXPECT_EQ(at(c, "composition12"), json::Value("0xbfc"));
  EXPECT_EQ(at(c, "load12"), json::Value(755));
  EXPECT_EQ(at(c, "distance_from_last_station_m"), json::Value(300));
  EXPECT_EQ(at(c, "b_position_counter"), json::Value(12345));
  EXPECT_EQ(json::write_compact(at(c, "ahead_track")), R"({"code":"0x05","name":null})");
  EXPECT_FALSE(s.pending_a);

  for (const auto* recs : {&ra, &rb, &rc}) {
    if (m == PhaseMap::id) EXPECT_EQ((*recs)[0].detail.find("phase_map"), nullptr);
    else EXPECT_EQ(at((*recs)[0].detail, "phase_map"), json::Value(to_string(m)));
  }
  // The A->B block confirmed the formation: a later A report with the same key is told so.
  EXPECT_EQ(s.formation_memory.at("0x264b"), "12");
  auto again = ingest_uplink(s, slot(on_air(scramble(a_desc(3, 1234, 0x99)), m), p0 + 5000), kDataTime);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(at(at(again[0].detail, "unverified_tail"), "formation"), json::Value("99"));
  EXPECT_EQ(at(again[0].detail, "formation_by_key"), json::Value("12"));
}

INSTANTIATE_TEST_SUITE_P(All, ReportUnderEachMap, ::testing::ValuesIn(kPhaseMaps),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(UplinkPhaseMapChange, HeldAIsSeenThroughTheNewMap) {
  // The receiver turned its constellation in the middle of the A slot: the head (and the A's own check) reads
  // under rot1, the tail and the whole B slot under inv2.
  const Report r = report_raw(a_desc(3, 1234), b_desc(), kExampleC);
  Bits a = on_air(r.a, PhaseMap::rot1);
  const Bits tail = on_air(r.a, PhaseMap::inv2);
  std::copy(tail.begin() + 254, tail.end(), a.begin() + 254);
  UplinkState s;
  ASSERT_EQ(ingest_uplink(s, slot(a, 0), kDataTime).size(), 1u);
  ASSERT_EQ(s.phase_map, PhaseMap::rot1);
  const auto b = ingest_uplink(s, slot(on_air(r.b, PhaseMap::inv2), 384), kDataTime);
  EXPECT_EQ(s.phase_map, PhaseMap::inv2);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(at(b[0].detail, "phase_map"), json::Value("inv2"));
  // The held A's tail was re-read under the new map, so the A->B block now checks.
  EXPECT_EQ(at(at(b[0].detail, "link_fec"), "verified"), json::Value(true));
  EXPECT_EQ(s.pending_a->raw.bits, r.a);
  EXPECT_EQ(s.pending_a->descrambled, scramble(r.a));
}

// A state holding the A report of `r` at position 0 (as the direct A report leaves it).
UplinkState held_a(const Report& r) {
  UplinkState s;
  const auto items = parse_uplink(s, slot(r.a, 0), kDataTime);
  EXPECT_EQ(items.size(), 1u);
  s.had_records = true;
  s.prev_variant = slot(r.a, 0);
  return s;
}

TEST(UplinkBReport, DistanceFromTheA) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  for (std::uint64_t d : {381u, 387u}) {
    UplinkState s = held_a(r);
    // The link block only pairs at 384 +- 3, which both distances are.
    const auto items = parse_uplink(s, slot(r.b, d), kDataTime);
    ASSERT_EQ(items.size(), 1u) << d;
    EXPECT_EQ(at(items[0].detail, "linked_a"), json::Value(true));
    ASSERT_TRUE(s.pending_a->b_slot);
  }
  UplinkState s = held_a(r);
  const auto items = parse_uplink(s, slot(r.b, 388), kDataTime);
  // Not a B of the held A: the standalone B step still reads the data-time report.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(at(items[0].detail, "linked_a"), json::Value(false));
  EXPECT_FALSE(s.pending_a->b_slot);
}

TEST(UplinkBReport, DataTimeTooFarGivesNothingAndKeepsTheA) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  UplinkState s = held_a(r);
  EXPECT_TRUE(parse_uplink(s, slot(r.b, 384), kDataTime + 301).empty());
  ASSERT_TRUE(s.pending_a);
  EXPECT_FALSE(s.pending_a->b_slot);
}

TEST(UplinkBReport, ImperfectSlotIsAcceptedThroughTheLinkBlock) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  UplinkState s = held_a(r);
  Bits b = r.b;
  b[10] ^= 1;  // inside the data-time marker: the slot alone no longer reads; the link block corrects it
  const auto items = parse_uplink(s, slot(b, 384, 0.9f), kDataTime);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(at(items[0].detail, "accepted_by"), json::Value("link FEC"));
  EXPECT_EQ(json::write_compact(at(items[0].detail, "link_fec")), R"({"corrected_symbols":1,"verified":true})");
  EXPECT_TRUE(items[0].summary.ends_with(" (A連結) (FEC)")) << items[0].summary;
  EXPECT_TRUE(s.pending_a->b_via_link);
}

TEST(UplinkCReport, UnverifiedC) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  Bits c = r.c;
  for (std::size_t i = 0; i < 60; ++i) c[i] ^= 1;  // beyond what the B->C block corrects
  {
    UplinkState s = held_a(r);
    ASSERT_EQ(parse_uplink(s, slot(r.b, 384), kDataTime).size(), 1u);
    const auto items = parse_uplink(s, slot(c, 768), kDataTime);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].summary, "C枠(未検証)");
    EXPECT_EQ(items[0].detail.find("verified_fields"), nullptr);
    EXPECT_EQ(json::write_compact(at(items[0].detail, "link_fec")), R"({"corrected_symbols":null,"verified":false})");
    EXPECT_FALSE(s.pending_a);
  }
  {
    // A B that only the A->B block vouched for, then no B->C block: nothing, and the A is gone.
    UplinkState s = held_a(r);
    Bits b = r.b;
    b[10] ^= 1;
    ASSERT_EQ(parse_uplink(s, slot(b, 384, 0.9f), kDataTime).size(), 1u);
    EXPECT_TRUE(parse_uplink(s, slot(c, 774), kDataTime).empty());
    EXPECT_FALSE(s.pending_a);
  }
}

TEST(UplinkCReport, SumOffByOne) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC, 1);
  UplinkState s = held_a(r);
  parse_uplink(s, slot(r.b, 384), kDataTime);
  const auto items = parse_uplink(s, slot(r.c, 768), kDataTime);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(at(at(items[0].detail, "verified_fields"), "checksum_ok"), json::Value(false));
  EXPECT_TRUE(items[0].summary.ends_with(" (和不一致)"));
}

TEST(UplinkCReport, LoadAndClass) {
  struct Case {
    std::uint8_t series, p1, p2, aux, run;
    json::Value load_percent, green;
    const char* summary_start;
  } cases[] = {
      {0x03, 0xBC, 0x39, 0x4C, 0, json::Value(400), json::Value(1), "11両 乗車率400% G車階級1 "},  // 3129
      {0x03, 0xDC, 0x39, 0x4D, 3, json::Value(), json::Value(2), "13両 荷重3129 G車階級2 "},
      {0xBF, 0xE0, 0x00, 0x68, 3, json::Value(), json::Value(3), "14両 荷重0 G車階級3 "},
      {0x3D, 0xA0, 0x10, 0x70, 3, json::Value(1), json::Value(), "10両 乗車率1% 次駅"},  // 16
      {0x03, 0xF0, 0x64, 0x00, 3, json::Value(8), json::Value(1), "15両 乗車率8% G車階級1 "},   // 100
  };
  for (const Case& k : cases) {
    auto P = kExampleC;
    P[0] = k.series;
    P[1] = k.p1;
    P[2] = k.p2;
    P[3] = k.aux;
    P[12] = k.run;
    const Report r = report_raw(a_desc(1, 7), b_desc(), P);
    UplinkState s = held_a(r);
    parse_uplink(s, slot(r.b, 384), kDataTime);
    const auto items = parse_uplink(s, slot(r.c, 768), kDataTime);
    ASSERT_EQ(items.size(), 1u);
    const json::Value& v = at(items[0].detail, "verified_fields");
    EXPECT_EQ(at(v, "load_percent"), k.load_percent) << items[0].summary;
    EXPECT_EQ(at(v, "green_class"), k.green) << items[0].summary;
    EXPECT_EQ(at(v, "stopped"), json::Value(k.run == 0));
    EXPECT_EQ(at(v, "distance_from_last_station_m"), json::Value(k.run * 100));
    EXPECT_TRUE(items[0].summary.starts_with(k.summary_start)) << items[0].summary;
  }
}

TEST(UplinkCReport, StationAndTrackNames) {
  auto tables = std::make_shared<TableSet>();
  tables->stations[StationKey{0x01, 0x4A0B}] = StationEntry{"新宿", "validated"};
  tables->tracks[0x05] = "2番線";
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  UplinkState s = held_a(r);
  s.tables = tables;
  parse_uplink(s, slot(r.b, 384), kDataTime);
  const auto items = parse_uplink(s, slot(r.c, 768), kDataTime);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].summary, "12両 乗車率85% G車階級2 次駅新宿 5駅先014a0c 位置12.345km");
  EXPECT_EQ(at(at(at(items[0].detail, "verified_fields"), "ahead_track"), "name"), json::Value("2番線"));
}

TEST(UplinkAReport, ExpiresAfterTwoSlotsAndSixUnits) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  UplinkState s = held_a(r);
  parse_uplink(s, slot(Bits(336, 0), 774), kDataTime);
  EXPECT_TRUE(s.pending_a);
  parse_uplink(s, slot(Bits(336, 0), 775), kDataTime);
  EXPECT_FALSE(s.pending_a);
}

// --- an A report rebuilt from the slot before a B ---

// An A slot whose own link word is broken beyond repair; its tail (bits 254..333) carries the radio word.
Bits broken_a(unsigned zone, unsigned radio, std::array<std::uint8_t, 10> tail) {
  Bits d = a_desc(zone, radio);
  for (std::size_t i = 0; i < 10; ++i) put_packed(d, 254 + 8 * i, {tail[i]});
  for (std::size_t i = 200; i < 254; ++i) d[i] ^= 1;
  return d;
}

std::array<std::uint8_t, 10> tail_repeat(unsigned zone, unsigned radio) {
  const unsigned t0 = zone << 5 | radio >> 8;
  return {static_cast<std::uint8_t>(t0 ^ 0xA2), static_cast<std::uint8_t>(radio & 0xFF), 0x33, 0x00, 0x00, 0x12,
          0x07, 0xAB, 0xCD, 0x09};
}

// A B slot whose bits 254..333, which the A->B block does not cover, differ from what was sent: the radio
// word repeat, the position counter and the last station each lose a byte. The B->C block, whose first
// symbols they are, still corrects them.
Bits with_changed_tail(Bits b) {
  for (std::size_t first : {254u, 278u, 310u})
    for (std::size_t i = first; i < first + 8; ++i) b[i] ^= 1;
  return b;
}

std::vector<UplinkItem> rebuild(const Bits& a_d, float b_quality, const std::shared_ptr<TableSet>& tables,
                                UplinkState& s, bool change_b_tail = false) {
  Report r = report_raw(a_d, b_desc(), kExampleC);
  if (change_b_tail) r.b = with_changed_tail(r.b);
  s.tables = tables;
  s.unpaired = true;
  EXPECT_TRUE(parse_uplink(s, slot(r.a, 0), kDataTime).empty());
  s.had_records = false;
  s.prev_variant = slot(r.a, 0);
  s.unpaired = false;
  return parse_uplink(s, slot(r.b, 384, b_quality), kDataTime);
}

TEST(UplinkRebuiltA, TailRepeatAgrees) {
  auto tables = std::make_shared<TableSet>();
  (*tables->classes.get()).size();
  auto classes = std::make_shared<ClassTable>();
  (*classes)["0012"] = ClassEntry{"E233系", "東", ""};
  tables->classes = classes;
  UplinkState s;
  const auto items = rebuild(broken_a(3, 1234, tail_repeat(3, 1234)), 1.0f, tables, s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, "report_a");
  EXPECT_EQ(items[1].kind, "report_b");
  EXPECT_EQ(items[0].summary, "無線機1234 E233系(0012) 編成07 (A→B FECで確認)");
  const DetailMap& a = items[0].detail;
  EXPECT_EQ(a.find("head_zone"), nullptr);
  EXPECT_EQ(at(a, "zone"), json::Value(3));
  EXPECT_EQ(at(a, "verified"), json::Value("link FEC (A→B)"));
  EXPECT_EQ(at(a, "head_verified"), json::Value(false));
  EXPECT_EQ(json::write_compact(at(a, "verified_fields")),
            R"({"app_id":"abcd","class_code":"0012","formation":"07","marker":"0x33","message_length":51,)"
            R"("radio_word_repeat":"64d2","serial_high":9})");
  const DetailMap& b = items[1].detail;
  EXPECT_EQ(at(b, "a_head_verified"), json::Value(false));
  EXPECT_EQ(at(b, "linked_a"), json::Value(true));
  EXPECT_EQ(b.find("accepted_by"), nullptr);  // the B slot reads on its own
  ASSERT_TRUE(s.pending_a);
  EXPECT_TRUE(s.pending_a->b_via_link);
  EXPECT_TRUE(s.pending_a->b_slot);
}

TEST(UplinkRebuiltA, TailRepeatDiffersFromTheHead) {
  UplinkState s;
  const auto items = rebuild(broken_a(3, 1234, tail_repeat(5, 77)), 0.5f, nullptr, s);
  ASSERT_EQ(items.size(), 2u);
  const DetailMap& a = items[0].detail;
  EXPECT_EQ(at(a, "head_zone"), json::Value(3));
  EXPECT_EQ(at(a, "head_radio_number"), json::Value(1234));
  EXPECT_EQ(at(a, "zone"), json::Value(5));
  EXPECT_EQ(at(a, "radio_number"), json::Value(77));
  EXPECT_TRUE(items[0].summary.starts_with("無線機77 クラス0012 "));
  EXPECT_EQ(at(items[1].detail, "accepted_by"), json::Value("link FEC"));
}

TEST(UplinkRebuiltA, WithoutTheAMarkerOnlyTheB) {
  auto tail = tail_repeat(3, 1234);
  tail[2] = 0x34;
  UplinkState s;
  const auto items = rebuild(broken_a(3, 1234, tail), 0.5f, nullptr, s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "report_b");
  EXPECT_EQ(at(items[0].detail, "linked_a"), json::Value(false));
  EXPECT_EQ(at(items[0].detail, "accepted_by"), json::Value("link FEC"));
  EXPECT_FALSE(s.pending_a);
}

TEST(UplinkRebuiltA, PreviousSlotWithARecordIsNeverRebuilt) {
  const Report r = report_raw(broken_a(3, 1234, tail_repeat(3, 1234)), b_desc(), kExampleC);
  UplinkState s;
  s.prev_variant = slot(r.a, 0);
  s.had_records = true;
  const auto items = parse_uplink(s, slot(r.b, 384), kDataTime);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::write_compact(json::Value(items[0].detail)).find("link_fec"), std::string::npos);
  EXPECT_EQ(at(items[0].detail, "linked_a"), json::Value(false));
}

TEST(UplinkRebuiltA, TwoRecordsCarryBothBurstsHex) {
  // Through the entry: the first record of the pair shows the previous burst, the second the current one.
  const Bits a_d = broken_a(3, 1234, tail_repeat(3, 1234));
  const Report r = report_raw(a_d, b_desc(), kExampleC);
  UplinkState s;
  EXPECT_TRUE(ingest_uplink(s, slot(r.a, 0), kDataTime).empty());
  const auto recs = ingest_uplink(s, slot(r.b, 384), kDataTime);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(at(recs[0].detail, "raw_hex"), json::Value(bits_to_hex(r.a)));
  EXPECT_EQ(at(recs[1].detail, "raw_hex"), json::Value(bits_to_hex(r.b)));
  EXPECT_EQ(at(at(recs[0].detail, "verified_fields"), "class_code"), json::Value("0012"));
  // The held A then takes the C.
  const auto c = ingest_uplink(s, slot(r.c, 768), kDataTime);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, "report_c");
  EXPECT_EQ(at(at(c[0].detail, "verified_fields"), "checksum_ok"), json::Value(true));
}

TEST(UplinkBReport, VerifiedFieldsHoldOnlyTheBitsTheABBlockCovered) {
  constexpr const char* kCovered = R"({"cab_state":"0081","class_code":"0012","data_time":"2024-05-01T12:34:56+09:00",)"
                                   R"("dispatch_notice":true,"number_phase":"新規設定","train_no":"回1234M"})";
  struct Case {
    const char* what;
    std::function<std::vector<UplinkItem>(UplinkState&)> run;
    std::size_t b_index;  // of the report_b among the items
  };
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  const Case cases[] = {
      {"B after a held A",
       [&](UplinkState& s) {
         s = held_a(r);
         return parse_uplink(s, slot(with_changed_tail(r.b), 384), kDataTime);
       },
       0},
      {"rebuilt A and B",
       [](UplinkState& s) { return rebuild(broken_a(3, 1234, tail_repeat(3, 1234)), 0.5f, nullptr, s, true); }, 1},
      {"B rebuilt without an A",
       [](UplinkState& s) {
         auto tail = tail_repeat(3, 1234);
         tail[2] = 0x34;
         return rebuild(broken_a(3, 1234, tail), 0.5f, nullptr, s, true);
       },
       0},
  };
  for (const Case& c : cases) {
    UplinkState s;
    const auto items = c.run(s);
    ASSERT_GT(items.size(), c.b_index) << c.what;
    const UplinkItem& b = items[c.b_index];
    ASSERT_EQ(b.kind, "report_b") << c.what;
    EXPECT_EQ(at(at(b.detail, "link_fec"), "verified"), json::Value(true)) << c.what;
    EXPECT_EQ(json::write_compact(at(b.detail, "verified_fields")), kCovered) << c.what;
    EXPECT_NE(at(b.detail, "position_counter"), json::Value(12345)) << c.what << ": the slot as received";
    // The summary shows that position, beside " (FEC)" or not, as unchecked; train and time were checked.
    const std::string km = kilometre_text(at(b.detail, "position_counter").as_u64());
    EXPECT_NE(b.summary.find(" 位置" + km + "km(未検証) "), std::string::npos) << c.what << ": " << b.summary;
    EXPECT_TRUE(b.summary.starts_with("1234M 12:34:56 ")) << c.what << ": " << b.summary;
    EXPECT_FALSE(b.summary.ends_with(" (未検証)")) << c.what << ": " << b.summary;
    EXPECT_EQ(b.detail.find("reception"), nullptr) << c.what;
    if (!s.pending_a) continue;
    // The C report takes B's tail from the B->C block, which corrected it, and gives the checked position.
    const auto rc = parse_uplink(s, slot(r.c, 768), kDataTime);
    ASSERT_EQ(rc.size(), 1u) << c.what;
    const json::Value& v = at(rc[0].detail, "verified_fields");
    EXPECT_EQ(at(v, "b_position_counter"), json::Value(12345)) << c.what;
    EXPECT_EQ(at(v, "checksum_ok"), json::Value(true)) << c.what;
    EXPECT_TRUE(rc[0].summary.ends_with(" 位置12.345km")) << c.what << ": " << rc[0].summary;
  }
}

// A B slot whose train reads 5234M where 1234M was sent: bit 6 of the train number's first BCD byte turned.
Bits with_changed_train(Bits b) {
  b[94 + 8 + 6] ^= 1;
  return b;
}

TEST(UplinkBReport, TrainAndTimeShownAsCheckedOnlyWhenABlockCheckedThem) {
  const Report r = report_raw(a_desc(1, 7), b_desc(), kExampleC);
  Report broken_block = r;
  for (std::size_t i = 254; i < 334; i += 2) broken_block.a[i] ^= 1;  // the A slot's tail: A->B cannot decode
  struct Case {
    const char* what;
    std::function<std::vector<UplinkItem>()> run;
    const char* train;
    bool unverified;
  };
  const Case cases[] = {
      // The slot's sync word matched in full, which checks no data bit, and no block covers the train.
      {"held A, A->B block fails",
       [&] {
         UplinkState s = held_a(broken_block);
         return parse_uplink(s, slot(with_changed_train(r.b), 384), kDataTime);
       },
       "5234M", true},
      {"no A held: the slot alone",
       [&] {
         UplinkState s;
         return parse_uplink(s, slot(with_changed_train(r.b), 384), kDataTime);
       },
       "5234M", true},
      // The block decodes and corrects the turned bit: its train is the one shown.
      {"held A, A->B block corrects",
       [&] {
         UplinkState s = held_a(r);
         return parse_uplink(s, slot(with_changed_train(r.b), 384), kDataTime);
       },
       "1234M", false},
  };
  for (const Case& c : cases) {
    const auto items = c.run();
    ASSERT_EQ(items.size(), 1u) << c.what;
    const UplinkItem& b = items[0];
    ASSERT_EQ(b.kind, "report_b") << c.what;
    EXPECT_EQ(at(b.detail, "train_no"), json::Value(c.train)) << c.what;
    EXPECT_TRUE(b.summary.starts_with(std::string(c.train) + " 12:34:56 位置12.345km(未検証)")) << c.what << ": " << b.summary;
    EXPECT_EQ(b.summary.ends_with(" (未検証)"), c.unverified) << c.what << ": " << b.summary;
    if (c.unverified) EXPECT_EQ(at(b.detail, "reception"), json::Value("unverified")) << c.what;
    else EXPECT_EQ(b.detail.find("reception"), nullptr) << c.what;
    EXPECT_EQ(b.detail.find("accepted_by"), nullptr) << c.what;
  }
}

TEST(UplinkAReport, TheTailByteIsNotListedUnderTheSlotsOwnCheck) {
  // Bits 302..309 changed on the way: the A's own CRC+RS (bits 142..253) passes, the A->B block corrects them.
  const Report r = report_raw(a_desc(3, 1234), b_desc(), kExampleC);
  Bits a = r.a;
  for (std::size_t i = 302; i < 310; ++i) a[i] ^= 1;
  UplinkState s;
  const auto ra = parse_uplink(s, slot(a, 0), kDataTime);
  ASSERT_EQ(ra.size(), 1u);
  const DetailMap& d = ra[0].detail;
  EXPECT_EQ(at(d, "verified"), json::Value("CRC+RS"));
  EXPECT_EQ(d.find("formation"), nullptr);
  EXPECT_EQ(d.find("poll_byte"), nullptr);
  EXPECT_EQ(json::write_compact(at(d, "unverified_tail")), R"({"formation":"ed","poll_byte":"0xb7"})");
  // The A->B block confirms the formation sent.
  ASSERT_EQ(parse_uplink(s, slot(r.b, 384), kDataTime).size(), 1u);
  EXPECT_EQ(s.formation_memory.at("0x264b"), "12");
  // A later A report of the key: the confirmed formation under its own key, the tail's byte set aside again.
  const auto again = parse_uplink(s, slot(a, 5000), kDataTime);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(at(again[0].detail, "formation_by_key"), json::Value("12"));
  EXPECT_EQ(again[0].detail.find("formation"), nullptr);
}

TEST(UplinkReportParts, BoundaryByteAndTrack) {
  Bits first(336, 0), second(6, 0);
  first[334] = 1;
  second[0] = 1;
  second[5] = 1;
  EXPECT_EQ(slot_boundary_byte(first, second), 0b10000101);
  TableSet t;
  EXPECT_EQ(json::write_compact(track_code_object(t, 0xA)), R"({"code":"0x0a","name":null})");
}

}  // namespace
}  // namespace orvek::datalink
