/*
 * Feeds link words to parse_downlink one at a time and checks both the records returned and what
 * stays in DownlinkState. The slot number in the context selects the decoding: channel status and
 * calls in slot 3, zone information in 4, call setup in 5, unknown words from 12 and 13, and
 * message words in 0 and 1. A word that breaks its slot's layout rules becomes an unknown_word
 * record with a reason. Earlier words decide whether a repeat is reported, whether a call is new
 * and whether a message continues, so the order of calls on one state is part of each test.
 */
#include "core/tavel/datalink/downlink_parser.h"

#include <gtest/gtest.h>

#include "base/json/write.h"
#include "downlink_words.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;
using testing::word_in_slot;

using testing::at;

// Order and duplicates are kept, so comparing the result also checks how many records came and in
// which sequence.
std::vector<std::string> kinds(const std::vector<DatalinkRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.kind);
  return out;
}

// The defaults stay the same between calls, so repeated words differ only in what a test changes.
// Message tests pass their own position and time, because a continuation must come later than the
// word before it.
WordContext ctx(std::uint8_t slot, std::uint64_t position = 1000, double time = 100.0) {
  return WordContext{position, time, slot};
}

// A channel status word of slot 3: entry A at bytes 4..14, channel byte 26, status 27.
LinkWord status_word(std::array<std::uint8_t, 11> a, std::uint8_t channel = 0x37, std::uint8_t status = 0x0a) {
  // Byte 1 is the network and bytes 2 and 3 the zone code. Entry B would fill bytes 15 to 25, up
  // to the channel byte.
  LinkWord w = word_in_slot(3, {{1, 0x25}, {2, 0x12}, {3, 0x34}, {26, channel}, {27, status}});
  std::copy(a.begin(), a.end(), w.begin() + 4);
  return w;
}

// Entry: channel 12 (BCD), status, serial, numbered, 1234M, role, radio number.
std::array<std::uint8_t, 11> entry(std::uint8_t status, std::uint8_t serial, std::uint8_t role = 0x41,
                                   std::optional<std::uint16_t> radio = std::nullopt) {
  // The value 13 stands for the letter M, the thirteenth, which completes the train number 1234M.
  std::array<std::uint8_t, 11> e{0x12, status, serial, 0x80, 0x12, 0x34, 13, role, 0, 0, 0};
  // The commas put all three assignments under the if. The number is stored high byte first, so 77
  // becomes 00 4d, and 0x80 in the last byte marks it as present.
  if (radio) e[8] = static_cast<std::uint8_t>(*radio >> 8), e[9] = static_cast<std::uint8_t>(*radio), e[10] = 0x80;
  return e;
}

TEST(DownlinkChannelStatus, RecordsOnceAndReadsTheChannel) {
  DownlinkState s;
  const auto w = status_word(entry(0, 0));
  const auto first = parse_downlink(s, ctx(3), w);
  ASSERT_EQ(kinds(first), std::vector<std::string>{"common_channel_status"});
  EXPECT_EQ(at(first[0], "channel"), json::Value(37u));
  // The channel byte is BCD, so 0x37 is channel 37 and not 55: 352531250 + 37 × 6250 = 352762500
  // Hz.
  EXPECT_EQ(at(first[0], "frequency_hz"), json::Value(std::uint64_t{352531250 + 37 * 6250}));
  EXPECT_EQ(at(first[0], "channel_code"), json::Value("0x37"));
  EXPECT_EQ(at(first[0], "network"), json::Value("25"));
  EXPECT_EQ(at(first[0], "zone_code"), json::Value("1234"));
  EXPECT_EQ(at(first[0], "slot"), json::Value(3u));
  EXPECT_EQ(first[0].summary, "網25 ゾーン1234 共用波ch37 状態0x0a");
  EXPECT_TRUE(parse_downlink(s, ctx(3), w).empty());

  // Changes only in the entries make no status record; a changed channel byte does.
  EXPECT_TRUE(parse_downlink(s, ctx(3), status_word(entry(0, 5))).empty());
  // A is not a decimal digit, so 0xA5 has no channel and hence no frequency; the raw code is still
  // reported.
  const auto other = parse_downlink(s, ctx(3), status_word(entry(0, 0), 0xA5));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(at(other[0], "channel").is_null());
  EXPECT_TRUE(at(other[0], "frequency_hz").is_null());
  EXPECT_EQ(at(other[0], "channel_code"), json::Value("0xa5"));
}

TEST(DownlinkChannelStatus, UnknownNetworkIsAnUnknownWordWithoutCallTracking) {
  DownlinkState s;
  // Entry A would open a call on a known network. Under 0x21 the whole word is refused before its
  // entries are used, so channel_calls must stay empty.
  auto w = status_word(entry(1, 4));
  w[1] = 0x21;
  const auto r = parse_downlink(s, ctx(3), w);
  ASSERT_EQ(kinds(r), std::vector<std::string>{"unknown_word"});
  EXPECT_EQ(at(r[0], "reason"), json::Value("channel_status"));
  EXPECT_EQ(at(r[0], "address"), json::Value("2112"));
  EXPECT_TRUE(s.channel_calls.empty());
  EXPECT_TRUE(parse_downlink(s, ctx(3), w).empty());  // same word again: in the slot's history
}

TEST(DownlinkCallTracking, FollowsACallThroughItsLife) {
  DownlinkState s;
  struct Step {
    std::array<std::uint8_t, 11> e;
    std::vector<std::string> kinds;
  };
  // The steps run on one state and depend on their order. Status 1 reports an active call on
  // channel 12 and status 0 ends it; the second end finds no call left and gives nothing. A new
  // serial or role opens the call again, which is why the unchanged radio number 78 is reported
  // once more.
  const std::vector<Step> steps = {
      {entry(1, 4), {"call"}},
      {entry(1, 4), {}},
      {entry(1, 4, 0x41, 77), {"call_radio"}},
      {entry(1, 4, 0x41, 77), {}},
      {entry(1, 4, 0x41, 78), {"call_radio"}},
      {entry(1, 5, 0x41, 78), {"call", "call_radio"}},  // new serial: radio numbers reported afresh
      {entry(1, 5, 0x42, 78), {"call", "call_radio"}},  // new role
      {entry(0, 9), {"call_end"}},
      {entry(0, 9), {}},
  };
  std::uint8_t status = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A new status byte each time keeps the status record out of the way.
    auto r = parse_downlink(s, ctx(3), status_word(steps[i].e, 0x37, status++));
    // The status record comes first and is removed to leave the call records. The assertion guards
    // the erase, which is undefined on an empty vector.
    ASSERT_FALSE(r.empty());
    r.erase(r.begin());
    EXPECT_EQ(kinds(r), steps[i].kinds) << "step " << i;
    if (i == 0) {
      EXPECT_EQ(at(r[0], "train_no"), json::Value("1234M"));
      EXPECT_EQ(at(r[0], "network"), json::Value("25"));
      EXPECT_EQ(r[0].summary, "ch12 通番4 1234M 先頭運転台");
    }
    if (i == 2) {
      EXPECT_EQ(r[0].summary, "ch12 通番4 無線機77");
    }
    // The call is found by its channel, so the end is reported for serial 5 even though the ending
    // entry carries 9.
    if (i == 7) {
      EXPECT_EQ(at(r[0], "call_serial"), json::Value(5u));  // the stored serial, not the report's 9
      EXPECT_EQ(r[0].summary, "ch12 通番5 終了");
    }
  }
}

TEST(DownlinkCallTracking, EntriesWithoutChannelShareOneCall) {
  DownlinkState s;
  auto a = entry(1, 4);
  // 0xAA is not valid BCD, so neither entry has a channel. Both therefore refer to the same call,
  // and entry B adds no second record.
  a[0] = 0xAA;
  auto w = status_word(a);
  std::copy(a.begin(), a.end(), w.begin() + 15);  // entry B the same
  const auto r = parse_downlink(s, ctx(3), w);
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"common_channel_status", "call"}));
  EXPECT_EQ(r[1].summary, "ch-- 通番4 1234M 先頭運転台");
}

LinkWord zone_word() {
  // The address is 0 and the lowest bit of byte 0 is the flag that the layout requires. Bytes 16
  // to 21 hold the versions, and 0x60 in byte 24 is destination zone 3 shifted left by five, with
  // the low bits clear.
  return word_in_slot(4, {{0, 0x95}, {1, 0}, {2, 0}, {3, 0x20}, {4, 0x56}, {5, 0x78}, {16, 0x01}, {17, 0x02},
                          {18, 0x03}, {19, 0x04}, {20, 0x05}, {21, 0x06}, {22, 0xab}, {23, 0xcd}, {24, 0x60}});
}

TEST(DownlinkZoneInfo, DecodesOnceAndRefusesBadLayouts) {
  DownlinkState s;
  const auto r = parse_downlink(s, ctx(4), zone_word());
  ASSERT_EQ(kinds(r), std::vector<std::string>{"zone_info"});
  EXPECT_EQ(at(r[0], "system_bits"), json::Value(1u));
  EXPECT_EQ(at(r[0], "dest_zone"), json::Value(3u));
  EXPECT_EQ(r[0].summary, "網20 ゾーン5678 系統01 宛先ゾーン3 版0102/0304/0506 abcd");
  EXPECT_TRUE(parse_downlink(s, ctx(4), zone_word()).empty());

  struct Case {
    const char* name;
    std::size_t byte;
    std::uint8_t value;
  };
  // Each case spoils a fresh copy of the good word, so one rule is at fault at a time. The five
  // words differ from each other, so the unknown-word history does not hide one of them.
  for (const Case& c : {Case{"network", 3, 0x21}, Case{"address without flag", 1, 0x01}, Case{"byte 6", 6, 1},
                        Case{"byte 27", 27, 1}, Case{"dest zone low bits", 24, 0x61}}) {
    auto w = zone_word();
    w[c.byte] = c.value;
    // The address case needs both changes: a nonzero address byte and 0x94 in place of 0x95.
    if (c.byte == 1) w[0] = 0x94;  // flag bit clear
    const auto bad = parse_downlink(s, ctx(4), w);
    ASSERT_EQ(kinds(bad), std::vector<std::string>{"unknown_word"}) << c.name;
    EXPECT_EQ(at(bad[0], "reason"), json::Value("zone_info"));
  }
}

TEST(DownlinkCallSetup, DecodesStepsAndConnections) {
  DownlinkState s;
  // Bytes 10 and 11 are the radio number in BCD, and bytes 12 and 13 the result: ff05 is step 5
  // without a connection.
  auto w = word_in_slot(5, {{1, 0xaa}, {2, 0xbb}, {3, 0x80}, {4, 0x12}, {5, 0x34}, {6, 13}, {7, 2}, {8, 0x20},
                            {9, 0x03}, {10, 0x12}, {11, 0x34}, {12, 0xFF}, {13, 0x05}});
  auto r = parse_downlink(s, ctx(5), w);
  ASSERT_EQ(kinds(r), std::vector<std::string>{"call_setup"});
  EXPECT_EQ(at(r[0], "radio_number"), json::Value(1234u));
  EXPECT_EQ(at(r[0], "step"), json::Value(5u));
  EXPECT_EQ(at(r[0], "connects"), json::Value(false));
  EXPECT_EQ(at(r[0], "number_state"), json::Value("numbered"));
  EXPECT_EQ(r[0].summary, "1234M 運転台2 無線機1234 結果ff05 手順5/2(呼なし)");
  // Unlike status and zone words, a repeated call setup is reported again.
  EXPECT_EQ(parse_downlink(s, ctx(5), w).size(), 1u);  // no suppression

  // Result 0200 means the call connects and leaves no step. The A in 0x3A is not a decimal digit,
  // so the radio number becomes null while the rest of the word is still decoded.
  w[12] = 0x02, w[13] = 0x00, w[11] = 0x3A;
  r = parse_downlink(s, ctx(5), w);
  EXPECT_EQ(at(r[0], "connects"), json::Value(true));
  EXPECT_TRUE(at(r[0], "step").is_null());
  EXPECT_TRUE(at(r[0], "radio_number").is_null());
  EXPECT_EQ(r[0].summary, "1234M 運転台2 無線機- 結果0200 呼の成立");

  EXPECT_TRUE(parse_downlink(s, ctx(5), word_in_slot(5)).empty());  // idle word
  // Byte 9 must fit the layout: 0x03 was accepted above, 0x01 is not.
  const auto bad = parse_downlink(s, ctx(5), word_in_slot(5, {{9, 0x01}}));
  ASSERT_EQ(kinds(bad), std::vector<std::string>{"unknown_word"});
  EXPECT_EQ(at(bad[0], "reason"), json::Value("call_setup"));
}

TEST(DownlinkUnknownWords, BroadcastSlotsAndHistoryBound) {
  DownlinkState s;
  const auto r = parse_downlink(s, ctx(12), word_in_slot(12, {{5, 1}}));
  ASSERT_EQ(kinds(r), std::vector<std::string>{"unknown_word"});
  EXPECT_EQ(at(r[0], "reason"), json::Value("broadcast_slot"));
  // The summary shows the first eight bytes in hex; the leading 10 is byte 0 as built for slot 12,
  // and the 01 is the byte set here.
  EXPECT_EQ(r[0].summary, "不明な語 slot 12 1000000000010000…");

  // 65 distinct words: the first leaves the history, the last stays in it.
  DownlinkState h;
  auto nth = [](unsigned i) { return word_in_slot(13, {{4, static_cast<std::uint8_t>(i)}, {5, 0x55}}); };
  for (unsigned i = 0; i < 65; ++i) ASSERT_EQ(parse_downlink(h, ctx(13), nth(i)).size(), 1u);
  // Reporting word 0 again puts it back and pushes out word 1, so word 64 is still remembered for
  // the next check.
  EXPECT_EQ(parse_downlink(h, ctx(13), nth(0)).size(), 1u);
  EXPECT_TRUE(parse_downlink(h, ctx(13), nth(64)).empty());
  // Each slot has its own history.
  EXPECT_EQ(parse_downlink(h, ctx(12), word_in_slot(12, {{4, 64}, {5, 0x55}})).size(), 1u);
}

TEST(DownlinkMessageWords, BuildThePendingMessage) {
  DownlinkState s;
  const Bytes d(24, 0x30);
  // Control 0x85 is the first-word bit plus 5 words to follow, which gives the total of 6.
  parse_downlink(s, ctx(0, 1000, 10.0), testing::message_word(0, 0x85, d));
  ASSERT_TRUE(s.pending);
  EXPECT_TRUE(s.pending->has_first_word);
  EXPECT_EQ(s.pending->words_total, 6u);
  for (std::uint8_t n = 4; n >= 1; --n)
    parse_downlink(s, ctx(0, 1000 + 384 * (6 - n), 10.0 + 0.04 * (6 - n)), testing::message_word(1, n, d, {0, 0}));
  // Control 0x48 is the last-word bit plus a length of 8, so only 8 of the 24 bytes supplied are
  // kept. The message stays pending after its last word.
  parse_downlink(s, ctx(0, 1000 + 384 * 6, 10.3), testing::message_word(1, 0x48, d));
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->words.size(), 6u);
  EXPECT_EQ(s.pending->words.at(0).size(), 8u);
  EXPECT_EQ(s.pending->start_position, 1000u);
}

// A word continues the message only if its number is lower than the last, its address matches or
// is 0, and it comes later in position but within 15360, which is 40 slots of 384, and within the
// time limit; 2.51 seconds is too late.
TEST(DownlinkMessageWords, WhatStartsANewMessage) {
  const Bytes d(24, 0x30);
  struct Case {
    const char* name;
    std::uint8_t control;
    std::uint64_t position;
    double time;
    std::array<std::uint8_t, 2> address;
    bool continues;
  };
  const Case cases[] = {
      {"next word", 0x04, 1000 + 384, 10.04, {0x12, 0x34}, true},
      {"address 0", 0x04, 1000 + 384, 10.04, {0, 0}, true},
      {"other address", 0x04, 1000 + 384, 10.04, {0x12, 0x35}, false},
      {"repeat of the number", 0x05, 1000 + 384, 10.04, {0x12, 0x34}, false},
      {"reach 15360", 0x04, 1000 + 15360, 10.5, {0x12, 0x34}, true},
      {"beyond reach", 0x04, 1000 + 15361, 10.5, {0x12, 0x34}, false},
      {"late", 0x04, 1000 + 384, 12.51, {0x12, 0x34}, false},
      {"same position", 0x04, 1000, 10.04, {0x12, 0x34}, false},
  };
  for (const Case& c : cases) {
    DownlinkState s;
    parse_downlink(s, ctx(0, 1000, 10.0), testing::message_word(0, 0x85, d));
    parse_downlink(s, ctx(1, c.position, c.time), testing::message_word(1, c.control, d, c.address));
    ASSERT_TRUE(s.pending);
    // A word that does not fit still leaves a message pending, but a new one without the first
    // word's data, so the count of 2 tells the outcomes apart.
    EXPECT_EQ(s.pending->words.size() == 2, c.continues) << c.name;
  }
  // A first-and-last word feeds only the SDU reassembly.
  DownlinkState s;
  // 0xC3 sets both the first-word and last-word bits, and the low bits are then a byte count: 3,
  // matching the three bytes of the SDU.
  const auto r = parse_downlink(s, ctx(0), testing::message_word(0, 0xC3, {0x42, 0x01, 0x00}));
  EXPECT_FALSE(s.pending);
  ASSERT_EQ(kinds(r), std::vector<std::string>{"sdu"});
  EXPECT_EQ(at(r[0], "sdu"), json::Value("420100"));
  EXPECT_EQ(at(r[0], "address"), json::Value("1234"));
}

}  // namespace
}  // namespace orvek::datalink
