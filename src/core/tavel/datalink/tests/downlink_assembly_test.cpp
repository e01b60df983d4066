#include "core/tavel/datalink/downlink_assembly.h"

#include <gtest/gtest.h>

#include "core/tavel/datalink/downlink_detail.h"
#include "core/tavel/datalink/downlink_message.h"
#include "downlink_words.h"
#include "notice_fixture.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;

using testing::at;

// The pending message that the words of `msg` leave, link-verified, starting at `position`.
PendingMessage pending_of(const Bytes& msg, std::uint64_t position = 10000, double time = 50.0,
                          std::vector<std::uint8_t> drop = {}) {
  PendingMessage m;
  const auto words = testing::message_words(msg, 0);
  const std::uint8_t total = static_cast<std::uint8_t>(words.size());
  m.has_first_word = true;
  m.words_total = total;
  m.start_position = position;
  m.start_time = time;
  m.address = {0x12, 0x34};
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto number = static_cast<std::uint8_t>(total - 1 - k);
    if (std::find(drop.begin(), drop.end(), number) != drop.end()) continue;
    const std::uint8_t h = words[k][3];
    const std::size_t len = (h & 0x40) ? (h & 0x3F) : 24;
    m.words[number].assign(words[k].begin() + 4, words[k].begin() + 4 + len);
  }
  m.last_position = position + 384 * (total - 1);
  m.last_time = time + 0.04 * (total - 1);
  m.last_word_number = 0;
  return m;
}

std::vector<DatalinkRecord> finish(DownlinkState& s, PendingMessage m) {
  s.pending = std::move(m);
  return finish_notice_message(s);
}

TEST(NoticeFinish, CompleteVerifiedSingleNoticeGoesToTheDispatcher) {
  DownlinkState s;
  const Bytes n = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  auto r = finish(s, pending_of(n));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "notice");
  EXPECT_EQ(r[0].position, 10000u);
  EXPECT_FALSE(s.pending);

  // One unverified word: a fragment, and nothing remembered.
  DownlinkState u;
  PendingMessage m = pending_of(n);
  m.unverified_words.insert(2);
  r = finish(u, m);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "notice_fragment");
  EXPECT_EQ(at(r[0], "reception"), json::Value("unverified"));
  EXPECT_TRUE(u.notice_memory.empty());
}

TEST(NoticeFinish, WhatGivesNoRecord) {
  DownlinkState s;
  Bytes eleven = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc, 0x11);
  EXPECT_TRUE(finish(s, pending_of(eleven)).empty());  // complete, verified, not a notice layout
  Bytes type2 = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  type2[0] = 0x02;
  EXPECT_TRUE(finish(s, pending_of(type2)).empty());
  PendingMessage overlap = pending_of(testing::single_notice(150, testing::kJisAbc, testing::kJisAbc));
  overlap.sdu_overlap = true;
  EXPECT_TRUE(finish(s, overlap).empty());
  overlap.words.erase(3);
  EXPECT_TRUE(finish(s, overlap).empty());
  // One word only: no detail.
  PendingMessage one = pending_of(testing::single_notice(150, {}, {}));
  one.words = {{6, one.words.at(6)}};
  EXPECT_TRUE(finish(s, one).empty());
  EXPECT_TRUE(finish_notice_message(s).empty());  // nothing pending
}

TEST(NoticeFinish, IncompleteNoticeBecomesAFragment) {
  DownlinkState s;
  // Layout 0x11 with a word missing is described, but has no notice fields.
  auto r = finish(s, pending_of(testing::single_notice(150, testing::kJisAbc, testing::kJisAbc, 0x11), 10000, 50, {3}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(at(r[0], "title"), json::Value("<absent>"));
  EXPECT_EQ(at(r[0], "missing"), json::Value(json::Array{json::Value(3u)}));

  // The word holding offsets 72..95 missing: no title, but issuer and from_station stay; the body has no gap.
  r = finish(s, pending_of(testing::single_notice(150, testing::kJisAbc, testing::kJisAbc), 10000, 50, {3}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "notice_fragment");
  EXPECT_EQ(at(r[0], "title"), json::Value("<absent>"));
  EXPECT_TRUE(at(r[0], "issuer").is_string());
  EXPECT_TRUE(at(r[0], "from_station").is_string());
  EXPECT_EQ(at(r[0], "checksum_ok"), json::Value("<absent>"));
  EXPECT_EQ(at(r[0], "body_text").as_string().find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_NE(at(r[0], "text").as_string().find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(at(r[0], "words_total"), json::Value(7u));
  EXPECT_EQ(r[0].summary.rfind("通告(断片) 6/7語 ＡＢＣ", 0), 0u) << r[0].summary;
  ASSERT_TRUE(s.notice_memory.contains("abcd"));  // body text says something
}

// The character of a two-byte code, as the decoder shows it.
std::string jis(std::uint8_t a, std::uint8_t b) {
  const Bytes pair{a, b};
  return decode_jis_char(pair).text;
}

std::string hex_shown(std::uint8_t b) { return "<" + bytes_to_hex(std::span(&b, 1)) + ">"; }

// The texts of the words entries that have one, highest word first.
std::vector<std::string> word_texts(const DetailMap& d) {
  std::vector<std::string> out;
  for (const json::Value& w : at(d, "words").as_array())
    if (const json::Value* t = w.find("text")) out.push_back(t->as_string());
  return out;
}

// A body of two-byte codes with 7-bit second bytes, 0x3031 0x3233 repeated: read one byte off, it still
// pairs, into 0x3132 and 0x3330.
Bytes seven_bit_body(std::size_t chars) {
  Bytes b;
  for (std::size_t i = 0; i < chars; ++i) {
    b.push_back(i % 2 ? 0x32 : 0x30);
    b.push_back(i % 2 ? 0x33 : 0x31);
  }
  return b;
}

TEST(NoticeText, OnlyTheTextFieldsAndTheBodyAreCharacters) {
  // The seconds of issued_at (offset 46) and the first byte of the issuer's 指 (0x3B58) at 47 pair into a
  // character that was never sent, when read as one run; so does the checksum.
  Bytes n = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  const Bytes issued{0x26, 0x12, 0x15, 0x10, 0x04, 0x34};
  std::copy(issued.begin(), issued.end(), n.begin() + 41);
  const Bytes issuer{0x3B, 0xD8, 0x4E, 0xE1};  // 指令
  std::copy(issuer.begin(), issuer.end(), n.begin() + 47);
  testing::seal_sum(n, 34);
  PendingMessage m = pending_of(n, 10000, 50, {3});  // one word lost: a fragment
  const auto d = message_detail(m);
  ASSERT_TRUE(d);
  const std::string text = at(*d, "text").as_string();
  const std::vector<std::string> words = word_texts(*d);
  ASSERT_EQ(words.size(), 5u);  // words 5, 4, 2, 1, 0; word 6 is the header, 3 was lost
  EXPECT_TRUE(words[0].ends_with("<10><04><34>指")) << words[0];
  EXPECT_TRUE(words[0].starts_with("<00><00><00><00><80><12><34><0d>")) << words[0] << ": the train number is no text";
  EXPECT_TRUE(words[1].starts_with("令")) << words[1] << ": 指 was shown in the word it begins in";
  for (const auto& w : words) EXPECT_EQ(w.find(jis(0x34, 0x3B)), std::string::npos) << w;
  EXPECT_EQ(text.find(jis(0x34, 0x3B)), std::string::npos);
  EXPECT_NE(text.find("<34>指令"), std::string::npos) << text;
  // The checksum after the body is never text: in the last word and in the whole text alike.
  const std::string sum = hex_shown(n[148]) + hex_shown(n[149]);
  EXPECT_TRUE(words.back().ends_with("ＡＢＣ" + sum) || words.back().ends_with(sum)) << words.back();
  EXPECT_TRUE(text.ends_with(sum)) << text;
  EXPECT_EQ(at(*d, "issuer"), json::Value("指令"));
  EXPECT_EQ(at(*d, "body_text").as_string().rfind("ＡＢＣ", 0), 0u);
  EXPECT_EQ(at(*d, "body_text").as_string().find('<'), std::string::npos) << "zero bytes of the body show as ·";

  // A layout that places no text: every byte after the header shows as <hh>.
  const auto other = message_detail(pending_of(testing::single_notice(150, testing::kJisAbc, testing::kJisAbc, 0x11),
                                               10000, 50, {3}));
  ASSERT_TRUE(other);
  EXPECT_EQ(significant_char_count(at(*other, "text").as_string()), 0u) << at(*other, "text").as_string();
}

TEST(NoticeText, ACharacterCutByALostWordIsNotPairedAcrossIt) {
  // The first part of two: its body starts at 127, so every word boundary in it cuts a character.
  std::vector<Bytes> parts{testing::notice_part(1, 1, 1, 2, seven_bit_body(40)),
                           testing::notice_part(1, 1, 2, 2, seven_bit_body(4))};
  testing::seal_parts(parts);
  const Bytes& first = parts[0];
  ASSERT_EQ(first.size(), 207u);  // words 8..0
  PendingMessage m = pending_of(first, 10000, 50, {2});  // offsets 144..167 lost
  const auto d = message_detail(m);
  ASSERT_TRUE(d);
  const std::string body = at(*d, "body_text").as_string();
  const std::string a = jis(0x30, 0x31), b = jis(0x32, 0x33);
  // 127..142: 8 characters; 143 is the first half of a character whose second half was lost; 168, the
  // second half of one whose first half was lost; the body goes on at 169 with 0x3233.
  std::string want;
  for (int i = 0; i < 8; ++i) want += i % 2 ? b : a;
  want += hex_shown(0x30) + "\xE2\x80\xA6" + hex_shown(0x31);
  EXPECT_TRUE(body.starts_with(want)) << body;
  EXPECT_TRUE(body.substr(want.size()).starts_with(b + a)) << body;
  EXPECT_EQ(body.find(jis(0x31, 0x32)), std::string::npos) << body;
  EXPECT_EQ(body.find(jis(0x33, 0x30)), std::string::npos) << body;
  // The word after the gap begins with that half, as <hh>; the words before it end with a whole character.
  const std::vector<std::string> words = word_texts(*d);
  EXPECT_TRUE(words[words.size() - 2].starts_with(hex_shown(0x31) + b)) << words[words.size() - 2];
  EXPECT_TRUE(at(*d, "text").as_string().find(want) != std::string::npos);

  // The notice these parts make: its body is each part's own, read from the part's start.
  DownlinkState s;
  EXPECT_TRUE(finish(s, pending_of(first, 20000, 50, {2})).empty());
  const auto r = finish(s, pending_of(parts[1], 21000, 50.1));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(at(r[0], "body_text").as_string().starts_with(want)) << at(r[0], "body_text").as_string();
  EXPECT_EQ(at(r[0], "body_text").as_string().find(jis(0x31, 0x32)), std::string::npos);
}

TEST(NoticeText, ACharacterWithAByteOfAnUnverifiedWordIsNotShownAsVerified) {
  // The first part of two: its body starts at 127, so every word boundary in it cuts a character. Word 2
  // (offsets 144..167) failed its link check and joined the message unverified.
  std::vector<Bytes> parts{testing::notice_part(1, 1, 1, 2, seven_bit_body(40)),
                           testing::notice_part(1, 1, 2, 2, seven_bit_body(4))};
  testing::seal_parts(parts);
  Bytes first = parts[0];
  first[144] = 0x3A;  // what the unverified word brought: 0x3031 would read 0x303A
  PendingMessage m = pending_of(first);
  m.unverified_words.insert(2);
  const auto d = message_detail(m);
  ASSERT_TRUE(d);
  const json::Array& words = at(*d, "words").as_array();
  ASSERT_EQ(words.size(), 9u);  // words 8..0
  const auto entry = [&](unsigned number) -> const json::Object& { return words[8 - number].as_object(); };
  // Verified word 3 ends with the character at 143..144, whose second byte came in word 2: its bytes, not a
  // character that was maybe never sent.
  const std::string w3 = at(entry(3), "text").as_string();
  EXPECT_TRUE(w3.ends_with(jis(0x32, 0x33) + hex_shown(0x30) + hex_shown(0x3A))) << w3;
  EXPECT_EQ(w3.find(jis(0x30, 0x3A)), std::string::npos) << w3;
  EXPECT_EQ(at(entry(3), "verified"), json::Value("<absent>"));
  // The character at 167..168 begins in the unverified word and is shown there, under its mark; verified
  // word 1 does not show its first byte again.
  const std::string w2 = at(entry(2), "text").as_string();
  EXPECT_TRUE(w2.ends_with(jis(0x30, 0x31))) << w2;
  EXPECT_EQ(at(entry(2), "verified"), json::Value(false));
  EXPECT_TRUE(at(entry(1), "text").as_string().starts_with(jis(0x32, 0x33))) << at(entry(1), "text").as_string();
  // The message's own text keeps the character, and its runs say it was not verified.
  EXPECT_NE(at(*d, "text").as_string().find(jis(0x30, 0x3A)), std::string::npos);
  bool unverified_run = false;
  for (const json::Value& r : at(*d, "body_runs").as_array())
    if (at(r.as_object(), "text").as_string().find(jis(0x30, 0x3A)) != std::string::npos)
      unverified_run = at(r.as_object(), "quality") == json::Value("unverified");
  EXPECT_TRUE(unverified_run);
}

TEST(NoticeText, WithoutTheHeaderTheBodyIsPlacedFromTheEnd) {
  // The first part of two, 207 bytes (words 8..0, the last holding 15): its body, 127..206, ends at an odd
  // offset, so its characters begin at odd offsets, one byte into every word.
  std::vector<Bytes> parts{testing::notice_part(1, 1, 1, 2, seven_bit_body(40)),
                           testing::notice_part(1, 1, 2, 2, seven_bit_body(4))};
  testing::seal_parts(parts);
  const Bytes& n = parts[0];
  PendingMessage m = pending_of(n);
  m.has_first_word = false;
  m.words.erase(8);
  m.words.erase(7);  // started at word 6 (offsets 48..71)
  const auto d = message_detail(m);
  ASSERT_TRUE(d);
  const std::string text = at(*d, "text").as_string();
  EXPECT_TRUE(text.starts_with("\xE2\x80\xA6<")) << text;
  EXPECT_EQ(text.find(jis(0x31, 0x32)), std::string::npos) << text;
  EXPECT_EQ(text.find(jis(0x33, 0x30)), std::string::npos) << text;
  // Offsets 48..150 might be notice fields (the header lost may be more than one word): none of it is text.
  // The body is read from 151 (103 bytes into what arrived) to the end less the two bytes that would be a
  // checksum, which are no text whether the message has one or not.
  std::string tail;
  for (std::size_t o = 151; o < 205; o += 2) tail += jis(n[o], n[o + 1]);
  tail += hex_shown(n[205]) + hex_shown(n[206]);
  EXPECT_TRUE(text.ends_with(hex_shown(n[150]) + tail)) << text;
  // The word texts are the same pieces.
  std::string joined;
  for (const auto& w : word_texts(*d)) joined += w;
  EXPECT_EQ("\xE2\x80\xA6" + joined, text);

  // Without the last word the end is not known: nothing can be placed, and a text that says nothing makes no
  // record.
  m.words.erase(0);
  EXPECT_FALSE(message_detail(m));
}

// Parts of a two-group notice, each as the pending message it arrives in, 0.1 s apart.
struct Notice {
  std::vector<Bytes> parts;  // in (group, part) order
  std::vector<std::pair<unsigned, unsigned>> numbers;
};

Notice two_by_two() {
  Notice n;
  n.numbers = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
  for (auto [g, p] : n.numbers) n.parts.push_back(testing::notice_part(g, 2, p, 2, testing::kJisAbc));
  testing::seal_parts(n.parts);
  return n;
}

std::vector<DatalinkRecord> store(DownlinkState& s, const Bytes& part, double time) {
  return finish(s, pending_of(part, 20000 + static_cast<std::uint64_t>(time * 1000), time));
}

TEST(NoticeGroups, AllPartsMakeOneVerifiedNotice) {
  DownlinkState s;
  Notice n = two_by_two();
  std::vector<DatalinkRecord> r;
  for (std::size_t k = 0; k < 4; ++k) {
    r = store(s, n.parts[k], 1.0 + 0.1 * k);
    if (k < 3) {
      EXPECT_TRUE(r.empty()) << k;
    }
  }
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "notice");
  EXPECT_EQ(at(r[0], "reception"), json::Value("verified"));
  EXPECT_EQ(at(r[0], "checksum_ok"), json::Value(true));
  EXPECT_EQ(at(r[0], "parts_total"), json::Value(4u));
  EXPECT_EQ(at(r[0], "groups_total"), json::Value(2u));
  EXPECT_EQ(at(r[0], "missing_groups"), json::Value(json::Array{}));
  EXPECT_EQ(at(r[0], "missing_parts"), json::Value(json::Array{}));
  EXPECT_EQ(at(r[0], "parts_seen").as_array().size(), 4u);
  EXPECT_EQ(at(at(r[0], "parts_seen").as_array()[3].as_object(), "group"), json::Value(2u));
  EXPECT_EQ(at(r[0], "text"), json::Value("ＡＢＣＡＢＣＡＢＣＡＢＣ"));  // the checksum bytes are no text
  EXPECT_EQ(r[0].position, 21000u);
  EXPECT_TRUE(s.notice_entries.empty());

  // One body byte changed: checksum failed.
  DownlinkState t;
  n.parts[1][17] ^= 0x01;
  for (std::size_t k = 0; k < 4; ++k) r = store(t, n.parts[k], 1.0 + 0.1 * k);
  EXPECT_EQ(r[0].kind, "notice_fragment");
  EXPECT_EQ(at(r[0], "reception"), json::Value("checksum_failed"));
  EXPECT_EQ(at(r[0], "checksum_ok"), json::Value(false));
}

TEST(NoticeGroups, LastPartFirstAndOneGroupGaps) {
  DownlinkState s;
  std::vector<Bytes> parts = {testing::notice_part(1, 1, 1, 2, testing::kJisAbc),
                              testing::notice_part(1, 1, 2, 2, testing::kJisAbc)};
  testing::seal_parts(parts);
  auto r = store(s, parts[1], 1.0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "notice_fragment");
  EXPECT_EQ(at(r[0], "missing_parts"), json::Value(json::Array{json::Value(1u)}));
  EXPECT_EQ(at(r[0], "title"), json::Value("<absent>"));
  EXPECT_EQ(at(r[0], "text").as_string().rfind("\xE2\x80\xA6", 0), 0u);
  EXPECT_TRUE(store(s, parts[0], 1.1).empty());  // part 1 starts an entry of its own
  EXPECT_EQ(s.notice_entries.size(), 1u);

  DownlinkState g;
  std::vector<Bytes> three = {testing::notice_part(1, 1, 1, 3, testing::kJisAbc),
                              testing::notice_part(1, 1, 2, 3, testing::kJisAbc),
                              testing::notice_part(1, 1, 3, 3, testing::kJisAbc)};
  testing::seal_parts(three);
  EXPECT_TRUE(store(g, three[0], 1.0).empty());
  r = store(g, three[2], 1.2);
  EXPECT_EQ(at(r[0], "parts_seen"), json::Value(json::Array{json::Value(1u), json::Value(3u)}));
  EXPECT_EQ(at(r[0], "missing_parts"), json::Value(json::Array{json::Value(2u)}));
  EXPECT_EQ(at(r[0], "parts"), json::Value(3u));  // kept from the base with one group
  EXPECT_EQ(at(r[0], "reception"), json::Value("partial"));
}

// A notice entry that is discarded (replaced by a part that does not fit, or pushed out of a full table) ends
// in the record an expired one gets; before, its parts vanished without a trace.
TEST(NoticeGroups, ReplacedEntryEmitsItsFragment) {
  struct Case {
    const char* name;
    double second_time;
    unsigned second_groups;
  };
  for (const Case& c : {Case{"late part", 3.8, 2}, Case{"other group count", 1.1, 3}}) {
    DownlinkState s;
    Notice n = two_by_two();
    ASSERT_TRUE(store(s, n.parts[0], 1.0).empty());
    const Bytes next = testing::notice_part(1, c.second_groups, 2, 2, testing::kJisAbc);
    const auto r = store(s, next, c.second_time);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].kind, "notice_fragment");
    EXPECT_EQ(at(r[0], "reception"), json::Value("partial"));
    EXPECT_EQ(at(r[0], "parts_seen").as_array().size(), 1u);
    EXPECT_EQ(at(r[0], "missing_groups"), json::Value(json::Array{json::Value(2u)}));
    EXPECT_TRUE(at(r[0], "parts_total").is_null());
    EXPECT_EQ(s.notice_entries.size(), 1u) << c.name;  // the new part's entry
  }
}

TEST(NoticeGroups, SeventeenthNoticeEvictsTheOldestWithItsFragment) {
  DownlinkState s;
  for (unsigned k = 0; k < kNoticeEntriesMax; ++k) {
    const Bytes p = testing::notice_part(1, 2, 1, 1, testing::kJisAbc, static_cast<std::uint8_t>(k));
    // Entry 5 is the oldest.
    ASSERT_TRUE(store(s, p, k == 5 ? 0.5 : 1.0 + 0.01 * k).empty());
  }
  const auto r = store(s, testing::notice_part(1, 2, 1, 1, testing::kJisAbc, 0xee), 1.3);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(at(r[0], "message_id"), json::Value("ab05"));
  EXPECT_EQ(s.notice_entries.size(), kNoticeEntriesMax);
}

}  // namespace
}  // namespace orvek::datalink
