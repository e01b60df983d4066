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

TEST(NoticeDetail, WithoutTheFirstWord) {
  PendingMessage m;
  m.words[5] = Bytes(24, 0);
  m.words[4] = Bytes(24, 0);
  for (std::size_t i = 0; i < 24; i += 2) m.words[5][i] = 0x30, m.words[5][i + 1] = 0x21;  // 亜
  const auto d = message_detail(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(at(*d, "text").as_string().rfind("\xE2\x80\xA6\xE4\xBA\x9C", 0), 0u);
  EXPECT_TRUE(at(*d, "words_total").is_null());
  EXPECT_EQ(at(*d, "missing").as_array().size(), 4u);
  EXPECT_EQ(at(*d, "words").as_array().size(), 6u);
  EXPECT_EQ(at(*d, "words_seen"), json::Value(json::Array{json::Value(5u), json::Value(4u)}));
  m.words[5] = Bytes(24, 0x01);
  EXPECT_FALSE(message_detail(m));  // fewer than 2 significant characters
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
