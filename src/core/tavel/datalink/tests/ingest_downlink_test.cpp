// Downlink traffic end to end: words sealed into link blocks across consecutive slots, fed burst by burst to
// the data-link entry.

#include <gtest/gtest.h>

#include "core/tavel/datalink/ingest.h"
#include "downlink_words.h"
#include "notice_fixture.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;

using testing::at;

// A downlink state together with the clock that drives it. Positions run at 9600 units a second
// from t0, so one slot of 384 units lasts 0.04 s and position 384 falls at 100.04 s.
struct Feed {
  DatalinkState state{DownlinkState{}};
  double t0 = 100.0;
  std::uint64_t p0 = 0;

  // Feeds the slots of `words` starting at position p; returns every record.
  std::vector<DatalinkRecord> words(const std::vector<LinkWord>& ws, std::uint64_t p, std::size_t corrupt = SIZE_MAX) {
    auto slots = testing::slots_for_words(ws, p);
    if (corrupt < ws.size())
      for (std::size_t j = 142; j < 254; ++j) slots[corrupt + 1].bits[j] ^= 1;  // parity only: data intact
    return slots_in(slots);
  }
  std::vector<DatalinkRecord> slots_in(const std::vector<SlotBits>& slots) {
    std::vector<DatalinkRecord> out;
    for (const SlotBits& s : slots) {
      // Records are gathered in the order they come out, which lets the tests compare whole
      // sequences.
      for (auto& r : datalink_ingest(state, s, time_of(s.position))) out.push_back(std::move(r));
    }
    return out;
  }
  double time_of(std::uint64_t p) const { return t0 + static_cast<double>(p - p0) / 9600.0; }
  // Refers into state, so it is valid only as long as this Feed; std::get throws if the variant
  // holds another alternative.
  DownlinkState& dl() { return std::get<DownlinkState>(state); }
};

// Kinds of the records, unknown words of the idle filler slots left out.
std::vector<std::string> kinds(const std::vector<DatalinkRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    if (r.kind != "unknown_word") out.push_back(r.kind);
  return out;
}

// Takes its own copy, so the caller can still count the unknown words in the full list.
std::vector<DatalinkRecord> known(std::vector<DatalinkRecord> rs) {
  std::erase_if(rs, [](const DatalinkRecord& r) { return r.kind == "unknown_word"; });
  return rs;
}

// Lays the words of one message out from first_slot on and lets idle_fill supply the words of the
// reserved slots in between.
std::vector<LinkWord> on_air(const Bytes& msg, unsigned first_slot = 6) {
  return testing::schedule(testing::message_words(msg, 0), first_slot, testing::idle_fill);
}

TEST(DownlinkIngest, EveryKindOfTrafficYieldsItsRecord) {
  Feed f;
  std::vector<LinkWord> ws;
  LinkWord status = testing::word_in_slot(3, {{1, 0x20}, {2, 0x01}, {3, 0x02}, {26, 0x37}, {27, 0x01}});
  const std::array<std::uint8_t, 11> busy{0x12, 0x01, 0x04, 0x80, 0x12, 0x34, 13, 0x41, 0, 0, 0};
  // Overwrites bytes 4 to 14 of the status word; the bytes set above lie outside that range.
  std::copy(busy.begin(), busy.end(), status.begin() + 4);
  ws.push_back(status);
  ws.push_back(testing::word_in_slot(4, {{0, 0x91}, {3, 0x20}, {4, 0x56}, {5, 0x78}}));
  ws.push_back(testing::word_in_slot(5, {{4, 0x12}, {5, 0x34}, {6, 13}, {8, 0x20}, {9, 0x03}, {12, 0x02}}));
  std::vector<LinkWord> message;
  const Bytes reg = testing::message_of(31, {{0, 0x05}, {9, 0x00}, {10, 0xaf}});
  for (const auto& w : testing::message_words(reg, 0)) message.push_back(w);
  const Bytes notice = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  for (const auto& w : testing::message_words(notice, 0)) message.push_back(w);
  std::vector<Bytes> parts = {testing::notice_part(1, 1, 1, 2, testing::kJisAbc, 0x01),
                              testing::notice_part(1, 1, 2, 2, Bytes(24, 0x21), 0x01)};  // two words
  // Sealing has to come before the parts are cut into words, since the words are built from the
  // parts' bytes.
  testing::seal_parts(parts);
  for (const Bytes& p : parts)
    for (const auto& w : testing::message_words(p, 0)) message.push_back(w);
  message.push_back(testing::message_word(0, 0xC3, {0x42, 0x01, 0x00}));  // a plain one-word unit
  // Reserved slots repeat the status and zone words (suppressed) and carry idle set-up and broadcast words.
  const LinkWord zone = ws[1];
  // schedule() asks the callback for the word of a reserved slot. It returns the complete list
  // before the loop starts, so appending to ws here does not disturb it.
  for (const auto& w : testing::schedule(message, 6, [&](std::uint8_t slot) {
         if (slot == 3 || slot == 11) return status;
         if (slot == 4) return zone;
         return testing::idle_fill(slot);
       }))
    ws.push_back(w);

  const auto all = f.words(ws, 0);
  std::size_t unknown = 0;
  for (const auto& rec : all) unknown += rec.kind == "unknown_word";
  EXPECT_EQ(unknown, 2u);  // one per broadcast slot: later ones are in the slot's history
  const auto r = known(all);
  // The order is that on the air: the three words ahead of the message account for the first four
  // records, and the two-part notice gives a single one.
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"common_channel_status", "call", "zone_info", "call_setup",
                                                "registration", "notice", "notice", "sdu"}));
  // A failed EXPECT does not end the test, so this guard keeps the indexing below within the list.
  if (r.size() == 8) {
    EXPECT_EQ(at(r[5], "title"), json::Value("ＡＢＣ"));
    EXPECT_EQ(at(r[6], "reception"), json::Value("verified"));
    EXPECT_EQ(at(r[6], "parts_total"), json::Value(2u));
    // Three words of 384 units go before the registration, so it starts at 1152.
    EXPECT_EQ(r[4].position, 3u * 384);  // the SDU's first segment
    for (const auto& rec : r) EXPECT_EQ(rec.dir, kDirDown);
  }
  // The entry that collected the two-part notice must be gone once the notice is complete.
  EXPECT_TRUE(f.dl().notice_entries.empty());
}

TEST(DownlinkIngest, UnverifiedWordJoinsThePendingNotice) {
  struct Case {
    float quality;
    bool joins;
  };
  // 0.6 is the lowest quality at which a word that failed its check is still kept, marked as
  // unverified.
  for (const Case& c : {Case{0.6f, true}, Case{0.59f, false}}) {
    Feed f;
    const Bytes notice = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
    auto slots = testing::slots_for_words(on_air(notice), 0);
    // Word 3 spans slots 3 and 4. Flipping 112 parity bits in the latter defeats the check but
    // leaves the data bits readable.
    for (std::size_t j = 142; j < 254; ++j) slots[4].bits[j] ^= 1;  // word number 3 (slot 9) fails its link check
    // The quality is lowered on every slot, yet at 0.59 the six words that pass their check are
    // still used.
    for (auto& s : slots) s.quality = c.quality;
    EXPECT_TRUE(known(f.slots_in(slots)).empty());  // the SDU never completes
    ASSERT_TRUE(f.dl().pending);
    EXPECT_EQ(f.dl().pending->unverified_words.contains(3), c.joins);
    // A burst far later finishes the message.
    SlotBits far{std::vector<std::uint8_t>(336, 0), 100000, 1.0f};
    // The slot lies about ten seconds and some 250 slots on, well past the limits for a pending
    // message, so the message is closed as a fragment.
    const auto r = datalink_ingest(f.state, far, f.time_of(100000));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, "notice_fragment");
    EXPECT_EQ(at(r[0], "reception"), json::Value(c.joins ? "unverified" : "partial"));
    // With the unverified word 7 of 7 are there and the fragment counts as complete; without it 6
    // of 7 are. rfind at position 0 tests for a prefix.
    EXPECT_EQ(at(r[0], "complete"), json::Value(c.joins));
    EXPECT_EQ(r[0].summary.rfind(c.joins ? "通告(未検証を含む断片) 7/7語" : "通告(断片) 6/7語", 0), 0u) << r[0].summary;
  }
}

TEST(DownlinkIngest, SlotsPairWithin3Units) {
  for (const auto& [shift, pairs] : {std::pair{3, true}, std::pair{4, false}, std::pair{-3, true}}) {
    Feed f;
    // One word takes two slots, at 1000 and 1384. A gap of 381 or 387 units still pairs them,
    // while 388 does not, so the word is never read.
    auto slots = testing::slots_for_words({testing::message_word(0, 0xC3, {0x42, 0x01, 0x00})}, 1000);
    slots[1].position = static_cast<std::uint64_t>(static_cast<std::int64_t>(slots[1].position) + shift);
    EXPECT_EQ(kinds(f.slots_in(slots)).size(), pairs ? 1u : 0u) << shift;
  }
}

TEST(DownlinkIngest, ShortSlotNeverJoins) {
  Feed f;
  const Bytes notice = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  auto slots = testing::slots_for_words(on_air(notice), 0);
  for (std::size_t j = 142; j < 254; ++j) slots[4].bits[j] ^= 1;
  // One bit short of a full slot: the damaged word must not be kept, not even as unverified.
  slots[4].bits.resize(335);
  f.slots_in(slots);
  ASSERT_TRUE(f.dl().pending);
  EXPECT_TRUE(f.dl().pending->unverified_words.empty());
}

// The first three words of a notice: a pending message that finishes into a fragment.
Feed with_partial_message(std::uint64_t& last) {
  Feed f;
  const Bytes notice = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  // These words skip schedule(), so the first slot number is given here.
  auto ws = testing::message_words(notice, 6);
  // Three of the notice's seven words, so it cannot complete.
  ws.resize(3);
  f.words(ws, 0);  // slots 6, 7, 8
  last = f.dl().pending->last_position;
  return f;
}

TEST(DownlinkIngest, PendingMessageTimeRule) {
  struct Case {
    const char* name;
    std::int64_t offset;
    double seconds;
    bool finished;
  };
  // Moving forward, a pending message ends only when both limits are passed: more than 40 slots
  // (40 x 384 = 15360 units) and a time between 2.4 and 2.6 s. A step back ends it at once.
  for (const Case& c : {Case{"40 slots on", 15360, 2.6, false}, Case{"one unit more", 15361, 2.6, true},
                        Case{"far but soon", 20000, 2.4, false}, Case{"one unit back", -1, 0.0, true}}) {
    std::uint64_t last = 0;
    Feed f = with_partial_message(last);
    // Position and time are set separately, so that either limit can be passed without the other.
    SlotBits s{std::vector<std::uint8_t>(336, 0), static_cast<std::uint64_t>(static_cast<std::int64_t>(last) + c.offset), 1.0f};
    const auto r = datalink_ingest(f.state, s, f.time_of(last) + c.seconds);
    EXPECT_EQ(!r.empty(), c.finished) << c.name;
    EXPECT_EQ(!f.dl().pending, c.finished) << c.name;
  }
}

TEST(DownlinkIngest, NoticeEntryExpiry) {
  struct Case {
    const char* name;
    std::int64_t offset;
    double seconds;
    bool expired;
  };
  // Unlike a pending message, an entry here expires by time alone: the same 50000 units keep it at
  // 2.5 s and end it at 2.51 s. A position before the entry's own ends it whatever the time.
  for (const Case& c : {Case{"2.5 s", 50000, 2.5, false}, Case{"2.51 s", 50000, 2.51, true},
                        Case{"position before the entry", -1, 0.0, true}}) {
    Feed f;
    Bytes part = testing::notice_part(1, 1, 1, 2, testing::kJisAbc);
    // Only part 1 of 2 is sent, so the entry stays open.
    f.words(on_air(part), 10000);
    ASSERT_EQ(f.dl().notice_entries.size(), 1u);
    // e refers into notice_entries and dangles once the entry expires, so nothing after the ingest
    // call may use it.
    const PartialEntry& e = f.dl().notice_entries.begin()->second;
    const double time = e.time;
    SlotBits s{std::vector<std::uint8_t>(336, 0), static_cast<std::uint64_t>(static_cast<std::int64_t>(e.position) + c.offset), 1.0f};
    const auto r = datalink_ingest(f.state, s, time + c.seconds);
    std::size_t fragments = 0;
    // at() gives a text for a missing key, so a fragment without a list of parts is not counted.
    for (const auto& rec : r) fragments += rec.kind == "notice_fragment" && at(rec, "parts_seen").is_array();
    EXPECT_EQ(fragments == 1, c.expired) << c.name;
    EXPECT_EQ(f.dl().notice_entries.empty(), c.expired) << c.name;
  }
}

}  // namespace
}  // namespace orvek::datalink
