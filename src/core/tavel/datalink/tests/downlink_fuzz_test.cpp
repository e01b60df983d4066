// Random and truncated downlink input: every operation must give its records (or none) and never fail. The
// loops are bounded by count and seeded, so a failure repeats.

#include <random>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "core/tavel/datalink/downlink_assembly.h"
#include "core/tavel/datalink/downlink_detail.h"
#include "core/tavel/datalink/downlink_dispatch.h"
#include "core/tavel/datalink/downlink_parser.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/datalink/notice_layout.h"
#include "downlink_words.h"
#include "notice_fixture.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;

// The dispatcher and finish tests hold records to this; the parser and entry tests ask only for an
// object detail. The UTF-8 check matters because summaries may quote text taken from random bytes.
bool well_formed(const DatalinkRecord& r) {
  return r.detail.is_object() && !r.kind.empty() && r.dir == kDirDown && json::valid_utf8(r.summary);
}

// One state lives through all 20000 words, so each word meets whatever the earlier ones left
// pending or remembered.
TEST(DownlinkFuzz, RandomWordsThroughTheParser) {
  std::mt19937 rng(1234);
  DownlinkState s;
  std::uint64_t position = 0;
  double time = 0;
  for (int i = 0; i < 20000; ++i) {
    LinkWord w;
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
    // Bias towards message words with plausible control bytes, so the assemblers get exercised.
    if (rng() % 2) w[3] = static_cast<std::uint8_t>(rng() % 2 ? 0x80 | rng() % 8 : rng() % 8);
    // Zero in bytes 1 and 2 is address 0, which can continue a pending message that has another
    // address; random addresses would hardly ever match.
    if (rng() % 3 == 0) w[0] = 0x01, w[1] = 0, w[2] = 0;
    // Positions advance by one to three slots of 384, and time by 0.04 to 4 seconds, so gaps fall
    // on both sides of the limit for continuing a message.
    position += 384 * (1 + rng() % 3);
    time += 0.04 * (1 + rng() % 100);
    const WordContext c{position, time, word_slot_number(w[0])};
    for (const auto& r : parse_downlink(s, c, w)) ASSERT_TRUE(r.detail.is_object());
    // Offering some words again as unverified mixes both ways of filling the pending message on
    // one state.
    if (rng() % 5 == 0) append_unverified_word(s, c, w);
    // The bounds are tested after each word, so a failure stops at the word that broke them.
    ASSERT_LE(s.notice_entries.size(), kNoticeEntriesMax);
    ASSERT_LE(s.notice_memory.size(), kNoticeMemoryMax);
    for (const auto& [slot, ring] : s.unknown_words) ASSERT_LE(ring.size(), kUnknownWordsPerSlot);
  }
}

TEST(DownlinkFuzz, TruncatedAndRandomMessagesThroughTheDispatcher) {
  std::mt19937 rng(99);
  DownlinkState s;
  // Starting from well-built messages lets the damage reach the decoding behind the first header
  // bytes.
  std::vector<Bytes> seeds = {testing::single_notice(150, testing::kJisAbc, testing::kJisAbc),
                              testing::notice_part(1, 2, 1, 1, testing::kJisAbc),
                              testing::message_of(31, {{0, 0x05}}), testing::message_of(18, {{0, 0x51}, {1, 0x10}}),
                              testing::message_of(31, {{0, 0x15}, {6, 0x10}, {7, 0x04}}),
                              testing::message_of(37, {{0, 0x01}, {10, 0x1a}})};
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    // The new size runs from 0 to the full size inclusive, so empty and uncut messages both occur.
    b.resize(rng() % (b.size() + 1));
    if (rng() % 2 && !b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // Byte 1 counts the bytes after the first two: a message cut to 20 bytes gets 18.
    if (rng() % 2 && b.size() >= 2) b[1] = static_cast<std::uint8_t>(b.size() - 2);  // keep the length right
    const auto r = dispatch_downlink(s, MessageContext{static_cast<std::uint64_t>(i), 0.1 * i, 6}, "0000", b);
    ASSERT_LE(r.size(), 2u);
    for (const auto& rec : r) ASSERT_TRUE(well_formed(rec));
    (void)notice_layout(b);
  }
}

TEST(DownlinkFuzz, RandomPendingMessagesFinish) {
  std::mt19937 rng(7);
  DownlinkState s;
  for (int i = 0; i < 5000; ++i) {
    PendingMessage m;
    m.has_first_word = rng() % 2;
    // Totals and word numbers are drawn separately, both 0 to 11, so words can lie beyond the
    // total and the total can be 0.
    m.words_total = rng() % 12;
    const int held = static_cast<int>(rng() % 10);
    for (int k = 0; k < held; ++k) {
      Bytes d(rng() % 25);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      // A first byte of 0x01 with byte 2 at 1 resembles a multi-part header, which steers more
      // rounds into header parsing.
      if (!d.empty() && rng() % 2) d[0] = 0x01;
      if (d.size() > 2 && rng() % 2) d[2] = 1;
      m.words[static_cast<std::uint8_t>(rng() % 12)] = d;
    }
    // The marked number need not belong to a held word.
    if (rng() % 3 == 0) m.unverified_words.insert(static_cast<std::uint8_t>(rng() % 12));
    m.start_time = m.last_time = 0.01 * i;
    (void)message_detail(m);
    (void)message_bytes_with_status(m, rng() % 300, rng() % 300);
    s.pending = m;
    for (const auto& r : finish_notice_message(s)) ASSERT_TRUE(well_formed(r));
    ASSERT_FALSE(s.pending);
  }
}

TEST(DownlinkFuzz, RandomSlotsThroughTheEntry) {
  std::mt19937 rng(5);
  DatalinkState state{DownlinkState{}};
  std::uint64_t position = 100000;
  const Bytes notice = testing::single_notice(150, testing::kJisAbc, testing::kJisAbc);
  auto good = testing::slots_for_words(testing::schedule(testing::message_words(notice, 0), 6, testing::idle_fill), 0);
  for (int i = 0; i < 4000; ++i) {
    SlotBits s = good[rng() % good.size()];
    // Up to 39 flips come before the resize, because the modulo needs a non-empty slot and the
    // resize may leave none.
    for (int k = rng() % 40; k > 0; --k) s.bits[rng() % s.bits.size()] ^= 1;
    s.bits.resize(rng() % 8 == 0 ? rng() % 400 : s.bits.size());
    // Steps of 381 to 388 jitter around the 384 slot length; about one in fifty goes back by up to
    // 1999.
    position = rng() % 50 == 0 ? position - rng() % 2000 : position + 381 + rng() % 8;
    s.position = position;
    s.quality = static_cast<float>(rng() % 101) / 100.0f;
    for (const auto& r : datalink_ingest(state, s, 0.01 * i)) ASSERT_TRUE(r.detail.is_object());
  }
}

}  // namespace
}  // namespace orvek::datalink
