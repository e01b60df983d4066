/*
 * Builds downlink units byte by byte, decodes them and checks the resulting records, detail fields
 * and Japanese summary lines. Most tests go through `run`, which hands one whole unit to the
 * dispatcher. The layout and channel entry tests call their decoders directly and need no state.
 * `DownlinkState` carries the in-zone memory and the remembered notices from one call to the next,
 * so the order of calls within a test matters, and each test starts from a fresh state. A unit
 * that fits no specific decoder is still reported, as a plain "sdu" record.
 */
#include "core/tavel/datalink/downlink_dispatch.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/tavel/datalink/notice_layout.h"
#include "downlink_words.h"
#include "notice_fixture.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;
using testing::message_of;

using testing::at;

// The context is fixed apart from the time: position 5000 and slot 7 are the values that the plain
// unit test expects to find again in its record.
std::vector<DatalinkRecord> run(DownlinkState& s, const Bytes& b, double time = 0.0) {
  return dispatch_downlink(s, MessageContext{5000, time, 7}, "1234", b);
}

// An empty unit gives no record, while a single byte already gives one, marked with the reason
// "length".
TEST(DownlinkDispatch, LengthFaults) {
  DownlinkState s;
  EXPECT_TRUE(run(s, {}).empty());
  auto r = run(s, {0x42});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "sdu");
  EXPECT_EQ(at(r[0], "reason"), json::Value("length"));
  EXPECT_EQ(at(r[0], "type"), json::Value("0x42"));
  EXPECT_EQ(at(r[0], "sdu"), json::Value("42"));
  EXPECT_EQ(r[0].summary, "型0x42 42");

  // Byte 1 must hold the unit's size less two. Ten bytes therefore need 8 there, and the 9 written
  // below is a fault that adds the reason without suppressing the record.
  Bytes ten = message_of(10, {{0, 0x21}});
  r = run(s, ten);
  EXPECT_EQ(at(r[0], "reason"), json::Value("<absent>"));
  ten[1] = 9;
  EXPECT_EQ(at(run(s, ten)[0], "reason"), json::Value("length"));
}

// The 20 bytes make 40 hex digits. The summary keeps the first 32, which is 16 bytes, while the
// `sdu` detail is not cut.
TEST(DownlinkDispatch, PlainUnitSummaryCutsTheHex) {
  DownlinkState s;
  const Bytes b = message_of(20, {{0, 0x21}});
  const auto r = run(s, b);
  EXPECT_EQ(r[0].kind, "sdu");
  EXPECT_EQ(r[0].summary, "型0x21 " + at(r[0], "sdu").as_string().substr(0, 32));
  EXPECT_EQ(at(r[0], "slot"), json::Value(7u));
  EXPECT_EQ(r[0].position, 5000u);
}

// The parameters are the bytes that the cases vary: 4 and 5 feed the cab state, and 23 is the low
// half of the radio number. Bytes 25 to 30 are the BCD registration time.
Bytes registration(std::uint8_t b4, std::uint8_t b5, std::uint8_t b23 = 0x34) {
  return message_of(31, {{0, 0x05}, {3, 0x40}, {4, b4}, {5, b5}, {6, 0x12}, {7, 0x34}, {8, 13}, {9, 0x00},
                         {10, 0xaf}, {11, 0x07}, {12, 0x01}, {13, 0x02}, {14, 0x33}, {15, 0x10}, {16, 0x01},
                         {17, 0x01}, {18, 0x00}, {19, 0x2a}, {22, 0x12}, {23, b23}, {25, 0x24}, {26, 0x03},
                         {27, 0x15}, {28, 0x12}, {29, 0x34}, {30, 0x56}});
}

TEST(DownlinkDispatch, Registration) {
  DownlinkState s;
  auto r = run(s, registration(0x83, 0x85));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "registration");
  const json::Object& cab = at(r[0], "cab_state").as_object();
  EXPECT_EQ(at(cab, "numbered"), json::Value(false));
  EXPECT_EQ(at(cab, "number_phase"), json::Value("未設定"));
  EXPECT_EQ(at(cab, "dispatch_notice"), json::Value(true));
  EXPECT_EQ(at(cab, "number_prefix"), json::Value(5u));
  EXPECT_EQ(at(cab, "leading_cab"), json::Value(true));
  EXPECT_EQ(at(r[0], "train_no"), json::Value("工1234M"));  // kind 5 with its abbreviation
  EXPECT_EQ(at(r[0], "radio_number"), json::Value(1234u));
  EXPECT_EQ(at(r[0], "class_code"), json::Value("00af"));
  EXPECT_EQ(at(r[0], "formation"), json::Value("07"));
  EXPECT_EQ(at(r[0], "car_type"), json::Value("3310"));
  EXPECT_EQ(at(r[0], "car_number"), json::Value("1001"));
  EXPECT_EQ(at(r[0], "registered_at"), json::Value("2024-03-15T12:34:56"));
  EXPECT_EQ(at(at(r[0], "station").as_object(), "hex"), json::Value("01002a"));
  EXPECT_EQ(r[0].summary, "工1234M クラス00af 編成07 3310 無線機1234 01002a 運転台:- 通告あり");

  // Byte 23 is now 0x3A, whose low nibble is no decimal digit, so the radio number becomes null
  // and the summary shows a dash. The number prefix is null too, although the low bits of byte 5
  // still hold 5. The record itself is kept.
  r = run(s, registration(0x04, 0xC5, 0x3A));
  const json::Object& cab2 = at(r[0], "cab_state").as_object();
  EXPECT_EQ(at(cab2, "number_phase"), json::Value("出区前・入区時"));
  EXPECT_TRUE(at(cab2, "number_prefix").is_null());
  EXPECT_TRUE(at(r[0], "radio_number").is_null());
  EXPECT_EQ(r[0].summary, "1234M クラス00af 編成07 3310 無線機- 01002a 運転台:先頭 出区前/入区");
  // With 5 in byte 4 the phase has no name and comes out as null; 0x83 and 0x04 above both give
  // one.
  EXPECT_TRUE(at(at(run(s, registration(0x05, 0))[0], "cab_state").as_object(), "number_phase").is_null());
}

Bytes in_zone() { return message_of(18, {{0, 0x51}, {1, 0x10}, {3, 0x00}, {4, 0xaf}, {5, 0x07}}); }

TEST(DownlinkDispatch, InZoneRepeatsAreSuppressedFor300Seconds) {
  // A suppressed repeat also renews the memory. At 350 the first unit is 350 seconds old, but the
  // repeat at 100 is only 250 old, so 0, 100, 350 gives one record. A gap of 301 gives a second
  // one.
  struct Case {
    std::vector<double> times;
    std::size_t records;
    bool repeat;
  };
  // Two units without a usable time must both be reported: a NaN difference compares false with
  // any limit, so it can't prove a repeat.
  const double nan = std::nan("");
  for (const Case& c : {Case{{0, 100, 350}, 1, false}, Case{{0, 301}, 2, false}, Case{{0, 1, 2}, 3, true},
                        Case{{nan, nan}, 2, false}}) {
    DownlinkState s;
    s.repeat_in_zone = c.repeat;
    std::size_t n = 0;
    for (double t : c.times) n += run(s, in_zone(), t).size();
    EXPECT_EQ(n, c.records) << c.times.size() << " " << c.repeat;
  }
  DownlinkState s;
  const auto r = run(s, in_zone());
  EXPECT_EQ(r[0].kind, "in_zone");
  EXPECT_EQ(r[0].summary, "クラス00af 編成07");
}

TEST(DownlinkDispatch, InZoneMemoryStaysBounded) {
  DownlinkState s;
  for (unsigned i = 0; i < kInZoneMemoryMax + 50; ++i) {
    Bytes b = in_zone();
    // The counter's low and high bytes make each unit differ from the others, so each needs a
    // memory entry of its own. The units are 0.01 seconds apart, so the size limit is tested
    // rather than the 300 second window.
    b[6] = static_cast<std::uint8_t>(i), b[7] = static_cast<std::uint8_t>(i >> 8);
    run(s, b, static_cast<double>(i) * 0.01);
  }
  EXPECT_EQ(s.in_zone_seen.size(), kInZoneMemoryMax);
}

TEST(DownlinkDispatch, TransferAndClock) {
  DownlinkState s;
  Bytes t = message_of(31, {{0, 0x15}, {2, 4}, {3, 0x00}, {4, 0xaf}, {5, 0x07}, {6, 0x10}, {7, 0x04}, {8, 0x00},
                            {9, 0xff}, {10, 0x02}, {15, 0x24}, {16, 0x03}, {17, 0x15}, {18, 0x12}, {19, 0x34},
                            {20, 0x56}, {21, 0x09}});
  // The checksum is the plain sum of the bytes from 15 to the end, stored high byte first in 13
  // and 14. The bytes set above add up to 225, so 0x00 and 0xE1 are stored.
  std::uint32_t sum = 0;
  for (std::size_t i = 15; i < t.size(); ++i) sum += t[i];
  t[13] = static_cast<std::uint8_t>(sum >> 8), t[14] = static_cast<std::uint8_t>(sum);
  auto r = run(s, t);
  ASSERT_EQ(r[0].kind, "transfer");
  EXPECT_EQ(at(r[0], "checksum_ok"), json::Value(true));
  EXPECT_EQ(at(r[0], "serial"), json::Value(255u));
  EXPECT_EQ(r[0].summary, "全列車 通番00ff 種別0x02 日時2024-03-15T12:34:56");
  // With 4 in byte 2 the summary addresses all trains; with 0 it names the class and formation
  // from bytes 3 to 5 instead.
  t[2] = 0;
  t[20] = 0x99;  // not a time: stamp null
  // The sum was not renewed after the edit, so the checksum fails as well. Neither fault changes
  // the record's kind.
  r = run(s, t);
  EXPECT_EQ(at(r[0], "checksum_ok"), json::Value(false));
  EXPECT_EQ(r[0].summary, "クラス00af 編成07 通番00ff 種別0x02 日時-");
  // Byte 1 is set to 22 - 2 = 20 so that the length check passes, and the unit falls back to "sdu"
  // for being too short for a transfer.
  Bytes short_t(t.begin(), t.begin() + 22);
  short_t[1] = 20;
  EXPECT_EQ(run(s, short_t)[0].kind, "sdu");

  Bytes c = message_of(21, {{0, 0x11}, {1, 0x13}, {2, 0x04}, {6, 0x24}, {7, 0x02}, {8, 0x63}, {9, 0x42},
                            {10, 0x45}, {11, 0x91}, {12, 0x21}, {13, 0x24}, {14, 0x03}, {15, 0x15}, {16, 0x12},
                            {17, 0x34}, {20, 0x77}});
  r = run(s, c);
  ASSERT_EQ(r[0].kind, "clock");
  EXPECT_EQ(r[0].summary, "日時 2024-03-15T12:34 通番42");
  EXPECT_EQ(at(r[0], "trailer"), json::Value("77"));
  // Byte 14 is the month of the stamp in bytes 13 to 17. Unlike a transfer, a clock unit with an
  // unreadable time is not reported as a clock at all.
  c[14] = 0x1A;
  EXPECT_EQ(run(s, c)[0].kind, "sdu");
}

TEST(DownlinkDispatch, FullNoticeIsRememberedAndReferredTo) {
  DownlinkState s;
  const Bytes n = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  auto r = run(s, n);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "notice");
  EXPECT_EQ(at(r[0], "reception"), json::Value("verified"));
  EXPECT_EQ(at(r[0], "complete"), json::Value(true));
  EXPECT_EQ(at(r[0], "title"), json::Value("ＡＢＣ"));
  EXPECT_EQ(at(r[0], "category"), json::Value("情報"));
  EXPECT_EQ(r[0].summary, "[情報] ＡＢＣ → 1234M");
  ASSERT_TRUE(s.notice_memory.contains("abcd"));
  EXPECT_EQ(at(s.notice_memory.at("abcd").as_object(), "title"), json::Value("ＡＢＣ"));

  // The changed body byte is left out of step with the checksum on purpose. The notice remembered
  // under "abcd" must survive this failed copy, as the confirmation below still finds its title.
  Bytes bad = n;
  bad[130] ^= 1;
  EXPECT_EQ(at(run(s, bad)[0], "reception"), json::Value("checksum_failed"));

  // A confirmation (layout 0x1c) that refers to the notice.
  Bytes conf = message_of(30, {{0, 0x01}, {10, 0x1c}, {11, 0x01}, {12, 0x55}, {26, 0xab}, {27, 0xcd}});
  // Bytes 26 and 27 hold the id referred to, and 0xab 0xcd becomes the memory key "abcd". The sum
  // has to be sealed again after each edit, so that the later 0xce case differs only in naming an
  // id that was never stored.
  testing::seal_sum(conf, 13);
  r = run(s, conf);
  ASSERT_EQ(r[0].kind, "notice");
  EXPECT_EQ(at(r[0], "refers_to_message_id"), json::Value("abcd"));
  EXPECT_EQ(at(at(r[0], "refers_to").as_object(), "title"), json::Value("ＡＢＣ"));
  EXPECT_EQ(r[0].summary, "配信通知 [-] 通告0000");
  conf[27] = 0xce;
  testing::seal_sum(conf, 13);
  EXPECT_TRUE(at(run(s, conf)[0], "refers_to").is_null());
}

// 126 bytes is the smallest full notice, and it has an empty text. The 125-byte unit gets a
// matching length byte, 123, so its size alone is what refuses it.
TEST(NoticeLayout, FullLayoutBounds) {
  Bytes n125 = testing::single_notice(126, {}, {});
  n125.pop_back();
  n125[1] = 123;
  EXPECT_FALSE(notice_layout(n125));
  const Bytes n126 = testing::single_notice(126, {}, {});
  const auto d = notice_layout(n126);
  ASSERT_TRUE(d);
  EXPECT_EQ(at(*d, "text"), json::Value(""));
  EXPECT_EQ(at(*d, "checksum_ok"), json::Value(true));

  Bytes multi = n126;
  multi[2] = 0x01;  // flag: this header then reads group bytes 10..12 and fails (group 0x10 > groups 0x01)
  EXPECT_FALSE(notice_layout(multi));
}

TEST(NoticeLayout, FixedFieldsAndIssuer) {
  // The title keeps no ideographic space at its ends; the issuer keeps its own.
  Bytes b = testing::single_notice(150, {0x21, 0x21, 0x23, 0xC1, 0x21, 0x21}, {});
  // The issuer field is the 16 bytes 47 to 62: one ideographic space of two bytes, 13 zero bytes
  // shown as middle dots, and a last byte that has no partner and shows as <30>. Without a
  // non-zero last byte the zeros vanish, as the empty issuer below shows.
  b[47] = 0x21, b[48] = 0x21, b[62] = 0x30;  // last issuer byte non-zero: all 16 bytes read
  testing::seal_sum(b, 34);
  auto d = notice_layout(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(at(*d, "title"), json::Value("Ａ"));
  std::string issuer = "\xE3\x80\x80";
  for (int i = 0; i < 13; ++i) issuer += "\xC2\xB7";
  EXPECT_EQ(at(*d, "issuer"), json::Value(issuer + "<30>"));
  b[47] = b[48] = b[62] = 0;
  testing::seal_sum(b, 34);
  EXPECT_EQ(at(*notice_layout(b), "issuer"), json::Value(""));
}

TEST(NoticeLayout, ShortLayouts) {
  struct Case {
    std::uint8_t layout;
    std::size_t n;
    bool has;
    bool refers;
  };
  // Layout 0x1a is accepted at exactly 37 bytes, so one byte less or more is refused. Layout 0x11
  // is refused although its checksum is sealed like the others.
  for (const Case& c : {Case{0x1a, 36, false, false}, Case{0x1a, 37, true, true}, Case{0x1a, 38, false, false},
                        Case{0x1f, 31, true, false}, Case{0x1c, 27, false, false}, Case{0x17, 28, true, false},
                        Case{0x11, 40, false, false}}) {
    Bytes b = message_of(c.n, {{0, 0x01}, {10, c.layout}, {26, 0x11}, {27, 0x22}});
    testing::seal_sum(b, 13);
    const auto d = notice_layout(b);
    ASSERT_EQ(d.has_value(), c.has) << int(c.layout) << " " << c.n;
    if (!d) continue;
    EXPECT_EQ(d->find("refers_to_message_id") != nullptr, c.refers);
    EXPECT_EQ(at(*d, "checksum_ok"), json::Value(true));
    if (c.layout == 0x1a) {
      // The tail runs from byte 26 to two bytes before the unit's end. For 37 bytes that is 26 to
      // 34, nine bytes or 18 digits; for the 31 bytes of 0x1f it is three bytes.
      EXPECT_EQ(at(*d, "tail"), json::Value("1122" + std::string(14, '0')));
    }
    if (c.layout == 0x1f) {
      EXPECT_EQ(at(*d, "tail"), json::Value("112200"));
    }
  }
}

TEST(DownlinkChannelEntry, Fields) {
  const std::array<std::uint8_t, 11> e{0x12, 0x03, 0x07, 0xC2, 0x12, 0x34, 13, 0x43, 0xE1, 0x02, 0x80};
  const json::Object d = decode_channel_entry(e).as_object();
  EXPECT_EQ(at(d, "channel"), json::Value(12u));
  // The channel byte is BCD, so 0x12 is channel 12 and the frequency is 352531250 + 75000 =
  // 352606250 Hz.
  EXPECT_EQ(at(d, "frequency_hz"), json::Value(std::uint64_t{352531250 + 12 * 6250}));
  EXPECT_EQ(at(d, "busy"), json::Value(true));
  EXPECT_EQ(at(d, "number_state"), json::Value("unnumbered"));
  EXPECT_EQ(at(d, "role"), json::Value("0x43"));
  // This radio number is binary, not BCD as in a registration: 258 is 0x102, from the low bits of
  // 0xE1 followed by 0x02.
  EXPECT_EQ(at(d, "radio_number"), json::Value(258u));
  auto e2 = e;
  // Each edit blanks its own fields: 0x1A is no BCD channel, which also leaves no frequency, and a
  // zero byte 3 removes the train number and its state. Clearing byte 10 makes the radio number
  // null although bytes 8 and 9 are unchanged.
  e2[0] = 0x1A, e2[3] = 0, e2[7] = 0x40, e2[10] = 0;
  const json::Object d2 = decode_channel_entry(e2).as_object();
  EXPECT_TRUE(at(d2, "channel").is_null());
  EXPECT_TRUE(at(d2, "frequency_hz").is_null());
  EXPECT_TRUE(at(d2, "train_no").is_null());
  EXPECT_TRUE(at(d2, "role").is_null());
  EXPECT_TRUE(at(d2, "radio_number").is_null());
  EXPECT_TRUE(at(d2, "number_state").is_null());
}

}  // namespace
}  // namespace orvek::datalink
