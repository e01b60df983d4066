/*
 * Exercises the life of a pending downlink message: its header is parsed and validated, its bytes
 * are read back with a status, unverified words are added to it, and its contents become summaries
 * and records. Words are keyed by how many words follow them, so the first word has the highest
 * number and the last has 0. with_header builds a complete message, and pending_notice strips one
 * down to its first word for the continuation tests. Most limits are tested as pairs, one value
 * that passes and its neighbour that does not, so a changed bound shows up as a named case.
 */
#include "core/tavel/datalink/downlink_message.h"

#include <gtest/gtest.h>

#include "core/tavel/datalink/downlink_record.h"
#include "downlink_words.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;

// A message whose first word holds `header` (padded to 24 bytes), with words_total words all held.
PendingMessage with_header(const Bytes& header, std::uint64_t words_total) {
  PendingMessage m;
  m.has_first_word = true;
  m.words_total = words_total;
  Bytes w = header;
  w.resize(24, 0);
  // For six words the header goes under key 5 and the filler under 0 to 4. words_total must be at
  // least 1, since 0 would wrap to key 255.
  m.words[static_cast<std::uint8_t>(words_total - 1)] = w;
  // Writing the condition as d + 1 keeps the header's key out of the loop and avoids an unsigned
  // subtraction.
  for (std::uint64_t d = 0; d + 1 < words_total; ++d) m.words[static_cast<std::uint8_t>(d)] = Bytes(24, 0);
  m.address = {0x12, 0x34};
  m.slot = 6;
  // Start and last are equal, so the cases below can measure distance and delay from 10000 and 5.0
  // alone.
  m.start_position = 10000;
  m.last_position = 10000;
  m.start_time = 5.0;
  m.last_time = 5.0;
  m.last_word_number = static_cast<std::uint8_t>(words_total - 1);
  return m;
}

// Byte 2 is 0, which makes this a single-part header: layout at byte 10, descriptor at bytes 11
// and 12. with_header pads the rest.
Bytes single_header(std::uint8_t length, std::uint8_t layout = 0x10, std::uint8_t d1 = 0x01, std::uint8_t d2 = 0x55) {
  return {0x01, length, 0x00, 0x00, 0xaf, 0x07, 0, 0, 0xab, 0xcd, layout, d1, d2};
}

// The length excludes the first two bytes, so 142 means 144 bytes, exactly six words of 24, and
// seven words contradict it. Lengths 123 and 124 both need six words, so that pair isolates the
// minimum length. A multi-part length of 14 means 16 bytes, just enough for the header; 13 cuts
// into it.
TEST(DownlinkHeader, ValidatedHeaderChecks) {
  struct Case {
    const char* name;
    Bytes header;
    std::uint64_t words_total;
    bool ok;
  };
  const Case cases[] = {
      {"length 124", single_header(124), 6, true},
      {"length 123", single_header(123), 6, false},
      {"length 142, 6 words", single_header(142), 6, true},
      {"length 142, 7 words", single_header(142), 7, false},
      {"descriptor 01 51", single_header(124, 0x10, 0x01, 0x51), 6, true},
      {"descriptor 01 50", single_header(124, 0x10, 0x01, 0x50), 6, false},
      {"descriptor 02 55", single_header(124, 0x10, 0x02, 0x55), 6, false},
      {"layout 0x12", single_header(124, 0x12), 6, true},
      {"layout 0x11", single_header(124, 0x11), 6, false},
      {"multi-part length 14", {0x01, 14, 0x01, 0, 0, 0, 0, 0, 0xab, 0xcd, 1, 1, 0x11, 0x10, 0x01, 0x55}, 1, true},
      {"multi-part length 13", {0x01, 13, 0x01, 0, 0, 0, 0, 0, 0xab, 0xcd, 1, 1, 0x11, 0x10, 0x01, 0x55}, 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validated_header(with_header(c.header, c.words_total)).has_value(), c.ok) << c.name;

  PendingMessage m = with_header(single_header(124), 6);
  // Number 5 is the first word of six, so the header itself is now unverified and is refused
  // although its bytes are unchanged.
  m.unverified_words.insert(5);
  EXPECT_FALSE(validated_header(m));
  // Parsing alone accepts layout 0x11, which validation refused above; callers that need the
  // stricter rules must use validated_header.
  EXPECT_TRUE(parse_message_header(single_header(124, 0x11)));
}

// In a multi-part header byte 10 is the group, byte 11 the number of groups, and byte 12 holds the
// part in its high half and the number of parts in its low half. So 0x21 means part 2 of 1 and is
// refused. Both numbers count from 1.
TEST(DownlinkHeader, ParseRules) {
  struct Case {
    const char* name;
    Bytes b;
    bool ok;
  };
  const Case cases[] = {
      {"two bytes", {0x01, 0x02}, false},
      {"group 0", {0x01, 20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x11, 0x10}, false},
      {"part 0", {0x01, 20, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x01, 0x10}, false},
      {"group above groups", {0x01, 20, 0x01, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0x11, 0x10}, false},
      {"part above parts", {0x01, 20, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x21, 0x10}, false},
      {"no layout byte", {0x01, 20, 0x00, 0, 0, 0, 0, 0, 0, 0}, false},
      {"layout, no descriptor", {0x01, 20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x10}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_message_header(c.b).has_value(), c.ok) << c.name;

  // Two kinds of absence are told apart: class_code and formation exist with a JSON null, while
  // group has no key at all because byte 2, at 0x02, lacks the multi-part bit.
  const auto two = parse_message_header(Bytes{0x03, 20, 0x02, 1, 2, 3, 0, 0, 0xab, 0xcd, 0x12, 0x01, 0x55});
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->map.find("class_code")->is_null());
  EXPECT_TRUE(two->map.find("formation")->is_null());
  EXPECT_EQ(two->map.find("group"), nullptr);
  // Byte 2 is now 0x03, with the multi-part bit set. Byte 12 is 0x12, part 1 of 2, and the body
  // starts at 16, right after the descriptor in bytes 14 and 15.
  const auto three = parse_message_header(Bytes{0x03, 20, 0x03, 1, 2, 3, 0, 0, 0xab, 0xcd, 1, 2, 0x12, 0x10, 0x01, 0x55});
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->multi_part);
  EXPECT_EQ(*three->map.find("parts"), json::Value(2u));
  EXPECT_EQ(*three->map.find("body_offset"), json::Value(16u));
}

TEST(DownlinkMessageBytes, ShortWordsAndStatus) {
  PendingMessage m = with_header(single_header(124), 2);
  // The last word holds only 5 bytes, so the message has bytes 0 to 28 and the end 29 is the
  // largest that can be read in full.
  m.words[0] = Bytes(5, 0x41);
  EXPECT_TRUE(message_bytes(m, 24, 29));
  EXPECT_FALSE(message_bytes(m, 24, 30));
  // The range covers bytes 27 to 30: index 1 is byte 28, the last one held, and index 2 is byte
  // 29, reported as missing instead of failing the whole read.
  const StatusBytes s = message_bytes_with_status(m, 27, 31);
  EXPECT_EQ(s[1].second, ByteStatus::Verified);
  EXPECT_EQ(s[2].second, ByteStatus::Missing);
  m.unverified_words.insert(0);
  EXPECT_EQ(message_bytes_with_status(m, 24, 25)[0].second, ByteStatus::Unverified);
  // An empty range gives an empty result even past the held bytes, so it is not confused with a
  // failed read.
  EXPECT_TRUE(message_bytes(m, 30, 30)->empty());
  // Byte 48 lies beyond both words of the message and still gets a status.
  EXPECT_EQ(message_bytes_with_status(m, 48, 50)[0].second, ByteStatus::Missing);
}

TEST(DownlinkChecksum, SumFromByte34) {
  Bytes b(40, 0);
  // The bytes from 34 add up to 0x12 + 0x34 = 0x46, which must equal the 16-bit value in the last
  // two bytes, high byte first.
  b[34] = 0x12, b[35] = 0x34, b[38] = 0x00, b[39] = 0x46;
  EXPECT_TRUE(notice_checksum_ok(b));
  b[39] = 0x47;
  EXPECT_FALSE(notice_checksum_ok(b));
  EXPECT_TRUE(notice_checksum_ok(Bytes(36, 0)));
  // An empty message passes, so a true result does not prove that a checksum was present.
  EXPECT_TRUE(notice_checksum_ok(Bytes{}));
}

// A six-word notice (length 142) pending from slot 6 at 10000, with its first word only.
DownlinkState pending_notice() {
  DownlinkState s;
  PendingMessage m = with_header(single_header(142), 6);
  // last_word_number stays 5 from with_header, so the next word expected is number 4.
  for (std::uint8_t d = 0; d < 5; ++d) m.words.erase(d);
  s.pending = m;
  return s;
}

// Address 0 lets the word join the pending message, whose own address is 0x1234.
LinkWord continuation(std::uint8_t slot, std::uint8_t control) {
  return testing::message_word(slot, control, Bytes(24, 0x30), {0, 0});
}

// An unverified word must sit where its slot number says. Slot 9 is three slots after slot 6, so
// it is due at 10000 + 1152 = 11152; a deviation of 9 either way is taken and 10 is not. The
// control byte must also carry the next lower word number without the first-word bit.
TEST(DownlinkUnverifiedWords, PositionAndSlotMustFit) {
  struct Case {
    const char* name;
    std::uint64_t position;
    std::uint8_t slot;
    std::uint8_t control;
    bool taken;
  };
  const Case cases[] = {
      {"next slot", 10384, 7, 0x04, true},
      {"three slots on, 9 early", 10000 + 3 * 384 - 9, 9, 0x04, true},
      {"three slots on, 9 late", 10000 + 3 * 384 + 9, 9, 0x04, true},
      {"three slots on, 10 late", 10000 + 3 * 384 + 10, 9, 0x04, false},
      {"wrong slot number", 10384, 8, 0x04, false},
      {"reserved slot", 10384, 3, 0x04, false},
      {"wrong word number", 10384, 7, 0x03, false},
      {"first-word bit", 10384, 7, 0x84, false},
      {"beyond 6144", 10000 + 6145, 7, 0x04, false},
  };
  for (const Case& c : cases) {
    DownlinkState s = pending_notice();
    append_unverified_word(s, WordContext{c.position, 5.1, c.slot}, continuation(c.slot, c.control));
    EXPECT_EQ(s.pending->words.contains(4), c.taken) << c.name;
    // The mark must come with the word, because the byte status and the header validation both
    // depend on it.
    if (c.taken) {
      EXPECT_TRUE(s.pending->unverified_words.contains(4));
    }
  }
  // The same word was taken at 5.1; 2.61 seconds after the message's last word it is too late.
  DownlinkState late = pending_notice();
  append_unverified_word(late, WordContext{10384, 7.61, 7}, continuation(7, 0x04));
  EXPECT_FALSE(late.pending->words.contains(4));
}

TEST(DownlinkUnverifiedWords, AtMostFourAndTheLastWordLength) {
  DownlinkState s = pending_notice();
  // Slots 7 to 10 bring words 4 down to 1, each one slot and 0.04 seconds after the previous one.
  for (std::uint8_t k = 1; k <= 4; ++k)
    append_unverified_word(s, WordContext{10000 + 384u * k, 5.0 + 0.04 * k, static_cast<std::uint8_t>(6 + k)},
                           continuation(static_cast<std::uint8_t>(6 + k), static_cast<std::uint8_t>(5 - k)));
  EXPECT_EQ(s.pending->unverified_words.size(), 4u);
  // Length 142: the last word announces (143 mod 24) + 1 = 24 bytes; the fifth unverified word is refused.
  append_unverified_word(s, WordContext{10000 + 384u * 5, 5.2, 11 % 16}, continuation(11, 0x40 | 24));
  EXPECT_FALSE(s.pending->words.contains(0));

  // Here word 1 counts as already received, so word 0 is next and the limit of four plays no part.
  DownlinkState t = pending_notice();
  t.pending->last_word_number = 1;
  t.pending->words[1] = Bytes(24, 0);
  // Bit 0x40 marks the last word and the low bits give its byte count. 23 disagrees with the 24
  // that the header length implies; the refusal leaves the state as it was, so the corrected word
  // fits at the same position.
  append_unverified_word(t, WordContext{10384, 5.04, 7}, continuation(7, 0x40 | 23));
  EXPECT_FALSE(t.pending->words.contains(0));
  append_unverified_word(t, WordContext{10384, 5.04, 7}, continuation(7, 0x40 | 24));
  ASSERT_TRUE(t.pending->words.contains(0));
  EXPECT_EQ(t.pending->words.at(0).size(), 24u);
  EXPECT_EQ(t.pending->last_word_number, 0u);
}

// Missing values turn into placeholders instead of dropping out: no channel gives "ch--", no total
// gives "3/?". Numbers are formatted by field, so status 10 becomes 0x0a and serial 255 becomes
// 00ff. Versions split into groups of four digits and the leftover "05" is dropped, an SDU is cut
// to 32 characters, and a body of only "·…" counts as no text. A layout that is a number instead
// of a string falls back to the plain notice form.
TEST(DownlinkSummaries, Table) {
  auto obj = [](std::initializer_list<json::Member> m) { return json::Object(m); };
  struct Case {
    const char* kind;
    json::Object detail;
    std::string summary;
  };
  const Case cases[] = {
      {"call", obj({{"channel", 7u}, {"call_serial", 12u}, {"role", "leading_cab"}}), "ch07 通番12 - 先頭運転台"},
      {"call", obj({{"call_serial", 12u}}), "ch-- 通番12 - -"},
      {"common_channel_status", obj({{"network", "20"}, {"zone_code", "0102"}, {"channel", 5u}, {"status", 10u}}),
       "網20 ゾーン0102 共用波ch05 状態0x0a"},
      {"zone_info", obj({{"network", "20"}, {"zone_code", "0102"}, {"system_bits", 1u}, {"dest_zone", 0u},
                         {"versions", "0102030405"}, {"w22", "abcd"}}),
       "網20 ゾーン0102 系統01 宛先ゾーン0 版0102/0304 abcd"},
      {"transfer", obj({{"to_all", false}, {"class_code", "00af"}, {"formation", "07"}, {"serial", 255u},
                        {"record_kind", "0x01"}}),
       "クラス00af 編成07 通番00ff 種別0x01 日時-"},
      {"notice", obj({{"layout", "0x12"}, {"category", "情報"}, {"title", "T"}, {"from_station", "A"},
                      {"to_station", "B"}, {"train_no", ""}}),
       "[情報] T A→B"},
      {"notice", obj({{"layout", "0x17"}, {"notice_number", "0001"}}), "確認 [-] 通告0001"},
      {"notice", obj({{"layout", 5u}, {"notice_number", "0001"}}), "通知 [-] 通告0001"},
      {"notice_fragment", obj({{"reception", "unverified"}, {"words_received", 3u}, {"title", ""},
                               {"body_text", "ＡＢＣ"}}),
       "通告(未検証を含む断片) 3/?語 ＡＢＣ"},
      {"notice_fragment", obj({{"parts_total", 4u}, {"parts_seen", json::Array{1u, 2u}}, {"message_id", "abcd"},
                               {"body_text", "·…"}}),
       "通告(断片) 2/4パート [-] 通告- IDabcd"},
      {"sdu", obj({{"type", "0x21"}, {"sdu", std::string(40, 'a')}}), "型0x21 " + std::string(32, 'a')},
      {"registration", obj({{"cab_state", obj({{"leading_cab", true}, {"trailing_cab", true}, {"numbered", true}})}}),
       "(番号なし) クラス 編成  無線機-  運転台:-"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_record(c.kind, c.detail), c.summary) << c.kind;
}

TEST(DownlinkNoticeMemory, KeepsTheLatest256) {
  DownlinkState s;
  // The limit is 256, so the 257th notice pushes out "0", the oldest.
  for (unsigned i = 0; i < 257; ++i) remember_notice(s, std::to_string(i), json::Value(i));
  EXPECT_FALSE(s.notice_memory.contains("0"));
  EXPECT_TRUE(s.notice_memory.contains("1"));
  remember_notice(s, "1", json::Value("new"));  // replaced in place, keeps its turn
  // Eviction follows first insertion, not last write, so "1" goes although it was just updated.
  remember_notice(s, "x", json::Value(0u));
  EXPECT_FALSE(s.notice_memory.contains("1"));
  EXPECT_EQ(s.notice_memory.size(), 256u);
}

TEST(DownlinkRecord, MakeAddsSlotAndClass) {
  TableSet t;
  auto classes = std::make_shared<ClassTable>();
  (*classes)["00af"] = ClassEntry{"E233", "", ""};
  t.classes = classes;
  // The class is found although the table key is "00af" and the detail says "00AF"; the summary
  // keeps the detail's spelling. The slot argument 4 replaces the caller's "x", and an empty fleet
  // text adds no class_fleet key.
  const DatalinkRecord r = make_datalink_record(t, 99, 4, "in_zone", json::Object{{"class_code", "00AF"}, {"formation", "07"}, {"slot", "x"}});
  EXPECT_EQ(r.summary, "E233(00AF) 編成07");
  EXPECT_EQ(*r.detail.find("slot"), json::Value(4u));
  EXPECT_EQ(r.detail.find("class_fleet"), nullptr);
  EXPECT_EQ(r.dir, kDirDown);
}

}  // namespace
}  // namespace orvek::datalink
