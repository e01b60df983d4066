/*
 * Checks how fields are read from slot bits and turned into report maps and JSON. Test slots are
 * built with the helpers from uplink_slots.h, changed at chosen bit positions, and passed to the
 * field readers; results are often compared as whole JSON texts, so a surplus or missing key fails
 * as well. Two bit orders run through it: put_msb writes a value high bit first, put_packed writes
 * bytes low bit first. The last tests join the reports of two linked slots and cover what is shown
 * when one of them is absent.
 */
#include "core/tavel/datalink/uplink_fields.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/write.h"
#include "core/tavel/datalink/codes/outer.h"
#include "uplink_slots.h"

namespace orvek::datalink {
namespace {

using namespace testing;

// Writes the map as compact JSON; the expected strings list the keys in alphabetical order.
std::string text(const DetailMap& m) { return json::write_compact(json::Value(m)); }

// The second argument is a minimum width: 0x12345 with width 4 keeps its five digits.
TEST(UplinkFields, HexTexts) {
  EXPECT_EQ(hex_prefixed(0xA, 2), "0x0a");
  EXPECT_EQ(hex_prefixed(0x1a2b, 4), "0x1a2b");
  EXPECT_EQ(hex_prefixed(0x12345, 4), "0x12345");
  EXPECT_EQ(hex_prefixed(0, 3), "0x000");
}

TEST(UplinkFields, ReportAFieldsReadTheKeyBitsTwoWays) {
  Bits all = zero_slot();
  put_msb(all, 142, 16, 0xFFFF);
  put_packed(all, 302, {0x12});
  EXPECT_EQ(text(report_a_fields(all)),
            R"({"channel_field":3,"formation":"12","group":15,"id14":"0x3fff","id14_decimal":16383,)"
            R"("number":255,"poll_byte":"0x48","radio_number":8191,"record_key":"0xffff","verified":"CRC+RS",)"
            R"("zone":7})");
  // Zone is slot bits 149, 148, 147: packed, not MSB-first.
  Bits d = zero_slot();
  // The bytes 64 D2 are stored low bit first. Read that way, the top three bits of 64 are zone 3,
  // and its low five bits with D2 give 4 * 256 + 210 = 1234. Read high bit first, the same 16 bits
  // are 26 4B, the record key; after its two top bits come group 1001 = 9, channel 10 = 2 and
  // number 4B.
  put_packed(d, 142, {0x64, 0xD2});  // zone 3, radio 1234
  const DetailMap m = report_a_fields(d);
  EXPECT_EQ(*m.find("zone"), json::Value(3));
  EXPECT_EQ(*m.find("radio_number"), json::Value(1234));
  EXPECT_EQ(*m.find("record_key"), json::Value("0x264b"));
  EXPECT_EQ(*m.find("group"), json::Value(9));
  EXPECT_EQ(*m.find("channel_field"), json::Value(2));
  EXPECT_EQ(*m.find("number"), json::Value(0x4B));
}

TEST(UplinkFields, LinkWordNeedsTheWholeWord) {
  Bits d = a_desc(1, 2);
  // The word is complete with 254 bits; one bit less must give no candidates and not a guess from
  // partial data.
  EXPECT_TRUE(outer_decode_candidates(Bits(d.begin(), d.begin() + 254)));
  EXPECT_FALSE(outer_decode_candidates(Bits(d.begin(), d.begin() + 253)));
  d[150] ^= 1;
  EXPECT_FALSE(outer_decode_candidates(d));
}

TEST(UplinkFields, FormationByKey) {
  UplinkState s;
  s.formation_memory["0x264b"] = "07";
  DetailMap m{{"record_key", json::Value("0x264b")}};
  add_formation_by_key(s, m);
  EXPECT_EQ(*m.find("formation_by_key"), json::Value("07"));
  DetailMap other{{"record_key", json::Value("0x264c")}};
  add_formation_by_key(s, other);
  // A key missing from the memory leaves the map as it was, without a null entry.
  EXPECT_EQ(other.size(), 1u);
}

TEST(UplinkFields, TrainTail) {
  struct Case {
    std::uint16_t marker;
    // Two bytes of decimal digits and a suffix code. The number and the text fail separately:
    // suffixes 27 and 0 give no train_no here, although train_number is still 1234, while the bad
    // digit in 1A takes away both. An unlisted marker such as 89FA gives a null direction, but its
    // code is still reported.
    std::array<std::uint8_t, 3> t;
    json::Value direction, train_no, train_number;
  } cases[] = {
      {0x89F9, {0x12, 0x34, 13}, json::Value("up"), json::Value("1234M"), json::Value(1234)},
      {0x89FE, {0x00, 0x05, 1}, json::Value("down"), json::Value("5A"), json::Value(5)},
      {0x89FA, {0x12, 0x34, 26}, json::Value(), json::Value("1234Z"), json::Value(1234)},
      {0x89F9, {0x12, 0x34, 27}, json::Value("up"), json::Value(), json::Value(1234)},
      {0x89F9, {0x12, 0x34, 0}, json::Value("up"), json::Value(), json::Value(1234)},
      {0x89F9, {0x1A, 0x34, 13}, json::Value("up"), json::Value(), json::Value()},
  };
  for (const Case& c : cases) {
    Bits d = zero_slot();
    put_msb(d, 270, 8, 0xBF);
    put_msb(d, 278, 16, c.marker);
    put_msb(d, 294, 8, 0x80);
    put_packed(d, 310, {c.t[0], c.t[1], c.t[2]});
    const DetailMap m = train_tail_fields(d);
    EXPECT_EQ(*m.find("direction"), c.direction) << c.marker;
    EXPECT_EQ(*m.find("direction_code"), json::Value(hex_prefixed(c.marker, 4)));
    EXPECT_EQ(*m.find("train_no"), c.train_no);
    EXPECT_EQ(*m.find("train_number"), c.train_number);
    EXPECT_EQ(*m.find("train_suffix_code"), json::Value(c.t[2]));
    EXPECT_EQ(*m.find("marker_270_278"), json::Value("0xbf"));
    EXPECT_EQ(*m.find("state_294_302_raw"), json::Value("0x80"));
    // 0x80 was written high bit first, so just the first of the eight bits is set; read low bit
    // first, the same bits are 0x01.
    EXPECT_EQ(*m.find("state_294_302_lsb_octet"), json::Value("0x01"));
  }
}

TEST(UplinkFields, DataTime) {
  struct Case {
    // Year, month, day, hour, minute and second, two decimal digits each. February 29 is accepted
    // for 2024 and refused for 2023, hour 24 is refused, and a half byte above 9, as in 0A or A4,
    // gives no time at all.
    std::array<std::uint8_t, 6> bcd;
    const char* text;  // nullptr: none
  } cases[] = {
      {{0x24, 0x02, 0x29, 0x00, 0x00, 0x00}, "2024-02-29T00:00:00+09:00"},
      {{0x23, 0x02, 0x29, 0x00, 0x00, 0x00}, nullptr},
      {{0x24, 0x05, 0x01, 0x12, 0x34, 0x56}, "2024-05-01T12:34:56+09:00"},
      {{0x24, 0x05, 0x01, 0x24, 0x00, 0x00}, nullptr},
      {{0x24, 0x05, 0x0A, 0x12, 0x00, 0x00}, nullptr},
      {{0xA4, 0x05, 0x01, 0x12, 0x00, 0x00}, nullptr},
  };
  for (const Case& c : cases) {
    BFields f;
    f.time = c.bcd;
    const auto dt = data_time_field(b_desc(f));
    if (!c.text) {
      EXPECT_FALSE(dt) << dt->text;
      continue;
    }
    ASSERT_TRUE(dt) << c.text;
    EXPECT_EQ(dt->text, c.text);
  }
  EXPECT_EQ(data_time_field(b_desc())->seconds, kDataTime);
}

TEST(UplinkFields, DataTimeReport) {
  const Bits d = b_desc();
  // The difference is receive time minus data time, so a negative value means that the slot was
  // received before the time it carries. It is rounded to three decimals: -12.3456 becomes
  // -12.346.
  const auto r = data_time_report(true, d, kDataTime - 12.3456);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(*r),
            R"({"data_time":"2024-05-01T12:34:56+09:00","position_counter":12345,"prefix_code":"0x03",)"
            R"("rx_minus_data_seconds":-12.346,"train_field":"0312340d","train_no":"1234M",)"
            R"("unknown_after_train":"0x0012"})");
  EXPECT_FALSE(data_time_report(false, d, kDataTime));
  // The window is 300 seconds to either side with both limits included; one millisecond more is
  // refused.
  EXPECT_TRUE(data_time_report(true, d, kDataTime + 300.0));
  EXPECT_TRUE(data_time_report(true, d, kDataTime - 300.0));
  EXPECT_FALSE(data_time_report(true, d, kDataTime + 300.001));
  // Comparisons with NaN are false, so a check written as "refuse when the difference exceeds 300"
  // would let it pass.
  EXPECT_FALSE(data_time_report(true, d, std::nan("")));
  Bits wrong_marker = d;
  wrong_marker[6] ^= 1;
  EXPECT_FALSE(data_time_report(true, wrong_marker, kDataTime));
  BFields no_abbrev;
  // Kind 11 has no abbreviation, so the field gives no train text and the whole report is dropped.
  no_abbrev.train = {11, 0x12, 0x34, 13};
  EXPECT_FALSE(data_time_report(true, b_desc(no_abbrev), kDataTime));
  BFields bad_time;
  bad_time.time[1] = 0x13;
  EXPECT_FALSE(data_time_report(true, b_desc(bad_time), kDataTime));
  // A slot cut short reads its missing bits as 0: no position counter, still a report.
  const auto cut = data_time_report(true, Bits(d.begin(), d.begin() + 200), kDataTime);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut->find("position_counter"), json::Value(0));
}

TEST(UplinkFields, LinkedDataTimeReport) {
  // Both slots are scrambled before seal_link is called on the pair, so the bits must not be
  // changed after it if the link is to verify without corrections.
  Bits a = scramble(a_desc(1, 2));
  Bits b = scramble(b_desc());
  seal_link(a, b);
  const SlotBits sa{a, 0, 1.0f}, sb{b, 384, 1.0f};
  const auto r = linked_data_time_report(sa, sb, kDataTime);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->fields.find("train_no"), json::Value("1234M"));
  EXPECT_EQ(r->link.corrected, 0u);
  // The second slot is given at 388 instead of 384, the rest unchanged. Its position relative to
  // the first is part of the test for a pair, so four off is refused.
  EXPECT_FALSE(linked_data_time_report(sa, SlotBits{b, 388, 1.0f}, kDataTime));
  EXPECT_FALSE(linked_data_time_report(sa, sb, kDataTime + 301));
}

TEST(UplinkFields, VerifiedFields) {
  struct Case {
    // The counter is in metres: 12345 gives 12.345 km, while 0 gives null and not kilometre zero.
    // The top bit of x1 is the dispatch notice and the lower bits choose the phase: 0x81 is phase
    // 1 with a notice, 0x02 phase 2 without, and 5 has no phase text.
    std::uint32_t pc;
    std::uint8_t x1;
    json::Value km, phase, notice;
  } cases[] = {
      {0, 0x81, json::Value(), json::Value("新規設定"), json::Value(true)},
      {12345, 0x02, json::Value(12.345), json::Value("再設定"), json::Value(false)},
      {1, 0x84, json::Value(0.001), json::Value("出区前・入区時"), json::Value(true)},
      {1, 0x05, json::Value(0.001), json::Value(), json::Value(false)},
  };
  TableSet tables;
  tables.stations[StationKey{0x01, 0x0203}] = StationEntry{"品川", "ordered"};
  for (const Case& c : cases) {
    BFields f;
    f.position = c.pc;
    f.cab = {0x40, c.x1};
    Bits d = b_desc(f);
    // The first byte of the repeated radio word is stored XORed with A2, so writing A2 ^ 64 reads
    // back as 64. This is also why an empty slot shows a200 further down. The 07 after the word is
    // the formation.
    put_packed(d, 254, {0xA2 ^ 0x64, 0xD2, 0x07});
    // The first byte is the line and the other two the station code, high byte first: 02 03 is
    // 515. Together they must match the key put into the table above.
    put_packed(d, 310, {0x01, 0x02, 0x03});
    const json::Value v = verified_fields_value(tables, d, VerifiedPart::whole);
    EXPECT_EQ(at(v, "position_counter"), json::Value(c.pc));
    EXPECT_EQ(at(v, "kilopost_from_tokyo_km"), c.km);
    EXPECT_EQ(at(v, "number_phase"), c.phase);
    EXPECT_EQ(at(v, "dispatch_notice"), c.notice);
    EXPECT_EQ(at(v, "cab_state"), json::Value(bytes_to_hex(std::array<std::uint8_t, 2>{0x40, c.x1})));
    EXPECT_EQ(at(v, "radio_word_repeat"), json::Value("64d2"));
    EXPECT_EQ(at(v, "formation"), json::Value("07"));
    EXPECT_EQ(at(v, "class_code"), json::Value("0012"));
    EXPECT_EQ(at(v, "train_no"), json::Value("回1234M"));
    EXPECT_EQ(at(v, "data_time"), json::Value("2024-05-01T12:34:56+09:00"));
    EXPECT_EQ(json::write_compact(at(v, "last_station")),
              R"({"code":515,"evidence":"ordered","hex":"010203","line":"0x01","station":"品川"})");
  }
  // The later slot of a link block: only the fields of bits 0..253, which the block covered.
  const json::Value head = verified_fields_value(tables, b_desc(), VerifiedPart::head);
  // These fields lie past bit 253, so for the head their keys must be missing altogether; a null
  // would read as a checked but unreadable value.
  for (const char* key : {"radio_word_repeat", "formation", "position_counter", "kilopost_from_tokyo_km", "last_station"})
    EXPECT_EQ(head.find(key), nullptr) << key;
  EXPECT_EQ(json::write_compact(head),
            R"({"cab_state":"0081","class_code":"0012","data_time":"2024-05-01T12:34:56+09:00",)"
            R"("dispatch_notice":true,"number_phase":"新規設定","train_no":"回1234M"})");
  // Nothing readable: nulls, never a missing key.
  const json::Value empty = verified_fields_value(tables, Bits{}, VerifiedPart::whole);
  EXPECT_EQ(json::write_compact(empty),
            R"({"cab_state":"0000","class_code":"0000","data_time":null,"dispatch_notice":false,"formation":"00",)"
            R"("kilopost_from_tokyo_km":null,"last_station":{"code":0,"evidence":null,"hex":"000000","line":"0x00",)"
            R"("station":null},"number_phase":null,"position_counter":0,"radio_word_repeat":"a200","train_no":null})");
}

TEST(UplinkFields, LinkReportA) {
  DetailMap a = report_a_fields(a_desc(3, 1234));
  DetailMap report{{"train_no", json::Value("old")}, {"id14", json::Value("stale")}};
  DetailMap extra{{"train_no", json::Value("1234M")}, {"poll_byte", json::Value("from extra")}};
  // Of the A report just id14, record_key and its three parts are taken over; zone and
  // radio_number stay out. They replace the stale id14, and the entries from extra replace old
  // ones such as train_no. The call empties extra, so the caller can't use it again.
  link_report_a(report, &a, true, extra);
  EXPECT_TRUE(extra.empty());
  EXPECT_EQ(text(report),
            R"({"accepted_by":"link FEC","channel_field":2,"group":9,"id14":"0x264b","linked_a":true,"number":75,)"
            R"("poll_byte":"from extra","record_key":"0x264b","train_no":"1234M"})");
  DetailMap alone;
  DetailMap none;
  // Without an A report there is a single key, and no accepted_by, since no link vouched for the
  // data.
  link_report_a(alone, nullptr, false, none);
  EXPECT_EQ(text(alone), R"({"linked_a":false})");
}

TEST(UplinkFields, LinkFec) {
  tavel::LinkPayload p;
  p.corrected = 2;
  EXPECT_EQ(json::write_compact(link_fec_value(&p)), R"({"corrected_symbols":2,"verified":true})");
  // Without a payload the count is null, which keeps it apart from a verified block that needed 0
  // corrections.
  EXPECT_EQ(json::write_compact(link_fec_value(nullptr)), R"({"corrected_symbols":null,"verified":false})");
}

}  // namespace
}  // namespace orvek::datalink
