/*
 * Drives the common-channel side of the data link with generated traffic: SDUs are cut into
 * 336-bit slots and fed in order to the ingest entry, then the records and the state left behind
 * are checked. traffic() supplies the shared SDUs and common_state() a new state for a run. That
 * state carries the previous slot, the SDU under assembly and the pending message from one call to
 * the next, so the order and positions of the slots decide the outcome.
 */
#include <gtest/gtest.h>

#include <random>

#include "common_air_builder.h"
#include "core/tavel/datalink/common.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;

// 東京 in EUC-JP, two bytes a character; the service_info summaries must show it again.
const Bytes kTokyo{0xC5, 0xEC, 0xB5, 0xFE};
// BCD bytes for year, month, day, hour and minute: 24 01 15 09 30 comes back as 2024-01-15T09:30
// in the service_ids summary.
const std::array<std::uint8_t, 5> kStamp{0x24, 0x01, 0x15, 0x09, 0x30};

Bytes tokyo_text() {
  Bytes p(kStamp.begin(), kStamp.end());
  const Bytes f = testing::text_field(2, kTokyo);
  p.insert(p.end(), f.begin(), f.end());
  return p;
}

DatalinkState common_state() { return DatalinkState{std::in_place_type<CommonState>}; }

std::vector<std::string> kinds(const std::vector<DatalinkRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.kind);
  return out;
}

// Service information (plain, two parts), a compressed notice, a line table in three parts and a list that
// names both notices.
std::vector<Bytes> traffic() {
  std::vector<Bytes> sdus;
  const Bytes text = tokyo_text();
  for (auto& p : testing::message_parts(0x21, 1, 0x46, testing::notice_body(0x0011, 0, {}, text), 2)) sdus.push_back(p);
  // Packs the same text as the plain notice, so both records must end with the same summary
  // although this one goes through decompression.
  const Bytes packed = testing::notice_body(0x0022, 0, {}, testing::lh5_archive(text), &text);
  for (auto& p : testing::message_parts(0x21, 2, 0xC6, packed, 1)) sdus.push_back(p);
  // Four JIS X 0208 codes: 山手線 and an ideographic space (0x2121), which the expected summary does
  // not show.
  testing::LineFields line{{0x3B, 0x33, 0x3C, 0x6A, 0x40, 0x7E, 0x21, 0x21}};
  Bytes table{0x87};
  for (int i = 0; i < 3; ++i) {
    const Bytes r = testing::line_record(line);
    table.insert(table.end(), r.begin(), r.end());
  }
  const Bytes body = testing::cat({Bytes{0, 0, 0}, testing::lh5_archive(table)});
  for (auto& p : testing::message_parts(0x22, 3, 0x46, body, 3)) sdus.push_back(p);
  const std::uint16_t ids[] = {0x0011, 0x0022, 0x0033};
  // Sent last, so that both notices are already known when the list is read. Id 0x0033 has no
  // notice, hence three listed and two received.
  sdus.push_back(testing::service_id_sdu(4, kStamp, 3, ids));
  return sdus;
}

TEST(CommonIngest, GeneratedSlotsGiveEveryRecordKind) {
  const auto slots = testing::common_slots(traffic());
  auto state = common_state();
  const auto records = testing::ingest_slots(state, slots);
  // Seven SDUs give four records, because a message in parts yields one record, once its parts are
  // complete.
  ASSERT_EQ(kinds(records), (std::vector<std::string>{"service_info", "service_info", "line_table", "service_ids"}));
  EXPECT_EQ(records[0].summary, "東京");
  EXPECT_EQ(records[1].summary, "東京");
  EXPECT_EQ(records[2].summary, "線区別の遅延サマリ 3件: 山手線 / 山手線 / 山手線");
  EXPECT_EQ(records[3].summary, "有効な運行情報 3件 (うち受信済み2件) (2024-01-15T09:30)");
  for (const auto& r : records) {
    EXPECT_EQ(r.dir, kDirCommon);
    EXPECT_TRUE(r.detail.is_object());
  }
  // The list is the last SDU: it completes with the last slot, whose position the record carries.
  EXPECT_EQ(records.back().position, slots.back().position);
  EXPECT_EQ(records[3].detail.find("known")->as_object().size(), 2u);
}

TEST(CommonIngest, PoorSlotsChangeNothing) {
  const auto slots = testing::common_slots(traffic());
  const auto clean = [&] {
    auto st = common_state();
    return testing::ingest_slots(st, slots);
  }();
  struct Case {
    const char* name;
    float quality;
    std::size_t bits;
  };
  // A slot needs exactly 336 bits and a quality of at least 0.9; these cases lie just outside
  // those limits.
  const Case cases[] = {{"quality 0.89", 0.89f, 336}, {"335 bits", 1.0f, 335}, {"337 bits", 1.0f, 337}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before every slot, a junk slot at the same position: were it kept, the real one would go back.
    std::vector<SlotBits> mixed;
    for (const auto& s : slots) {
      mixed.push_back(SlotBits{std::vector<std::uint8_t>(c.bits, 1), s.position, c.quality});
      mixed.push_back(s);
    }
    auto st = common_state();
    EXPECT_EQ(testing::ingest_slots(st, mixed), clean);
  }
  // Quality 0.9 is good enough.
  auto st = common_state();
  auto at_threshold = slots;
  for (auto& s : at_threshold) s.quality = 0.9f;
  EXPECT_EQ(testing::ingest_slots(st, at_threshold).size(), clean.size());
}

TEST(CommonIngest, PositionGoingBackDropsAssembly) {
  // A long SDU (three segments) and a two-part message.
  const Bytes text = tokyo_text();
  Bytes long_body = testing::notice_body(0x0011, 0, {}, text);
  // Padding the body to 60 bytes makes the SDU need three segments. A link block spans two
  // neighbouring slots, so three segments take four slots.
  long_body.resize(60, 0x20);
  const std::vector<Bytes> sdus{testing::part_sdu(0x21, 1, 1, 1, 0x41, long_body)};
  const auto slots = testing::common_slots(sdus);
  ASSERT_EQ(slots.size(), 4u);
  {
    auto st = common_state();
    EXPECT_EQ(testing::ingest_slots(st, slots).size(), 1u);
  }
  // 0 repeats the position and 1 lies one unit before it. Both count as going back, so positions
  // must strictly increase.
  for (std::uint64_t back : {0u, 1u}) {
    SCOPED_TRACE(back);
    auto st = common_state();
    testing::ingest_slots(st, std::span(slots).first(2));
    SlotBits again = slots[1];
    again.position -= back;
    EXPECT_TRUE(datalink_ingest(st, again, 0).empty());
    EXPECT_FALSE(std::get<CommonState>(st).sdu.active);
    // The remaining slots hold the later segments, which cannot start an SDU once the first
    // segment has been dropped.
    EXPECT_TRUE(testing::ingest_slots(st, std::span(slots).subspan(2)).empty());
  }

  // The pending message goes too: part 2 after the step back completes nothing.
  const auto parts = testing::message_parts(0x21, 9, 0x46, testing::notice_body(0x0011, 0, {}, text), 2);
  const auto two = testing::common_slots(parts);
  ASSERT_EQ(two.size(), 3u);
  auto st = common_state();
  // Two slots complete the link block of part 1, which leaves the message waiting for part 2.
  testing::ingest_slots(st, std::span(two).first(2));
  ASSERT_TRUE(std::get<CommonState>(st).pending_message);
  datalink_ingest(st, two[1], 0);
  EXPECT_FALSE(std::get<CommonState>(st).pending_message);
}

TEST(CommonIngest, KeepsTheCorrectedSlot) {
  const auto slots = testing::common_slots(traffic());
  auto noisy = slots;
  for (std::size_t i = 10; i < 40; i += 3) noisy[1].bits[i] ^= 1;  // inside the first link block
  auto st = common_state();
  testing::ingest_slots(st, std::span(noisy).first(2));
  // The stored slot is the first half of the next link block, so it must hold the repaired bits
  // and not the ten flipped ones (10, 13, up to 37).
  EXPECT_EQ(std::get<CommonState>(st).prev_slot->bits, slots[1].bits);
  EXPECT_EQ(testing::ingest_slots(st, std::span(noisy).subspan(2)).size(), 4u);
}

// Random traffic: SDUs cut short, grown, spoilt or made of noise, slots with flipped bits, lower quality and
// jittered positions. The entry must only ever give fewer records, each well-formed.
TEST(CommonIngest, RandomisedTrafficIsSafe) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20240115);
  const auto base = traffic();
  // Gives 0 to n - 1. n must not be zero, as it is the divisor.
  const auto u = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 1000; ++round) {
    std::vector<Bytes> sdus;
    const std::size_t count = 1 + u(6);
    for (std::size_t k = 0; k < count; ++k) {
      Bytes s = base[u(base.size())];
      switch (u(5)) {
        case 0: s.resize(u(s.size() + 1)); break;                           // truncated
        case 1: s.resize(s.size() + 1 + u(40), static_cast<std::uint8_t>(rng())); break;  // oversized
        case 2: for (int f = 0; f < 4; ++f) s[u(s.size())] = static_cast<std::uint8_t>(rng()); break;
        case 3: {
          s.assign(u(258), 0);
          for (auto& b : s) b = static_cast<std::uint8_t>(rng());
          // Half the time the second byte is made to match the length, so that noise gets past a
          // length check. The largest size, 257, gives 255, which still fits in the byte.
          if (s.size() >= 2 && (rng() & 1)) s[1] = static_cast<std::uint8_t>(s.size() - 2);
          if (!s.empty() && (rng() & 1)) s[0] = static_cast<std::uint8_t>(0x21 + (rng() & 1));
          break;
        }
        default: break;
      }
      s.resize(std::min<std::size_t>(s.size(), 64 * 27));
      sdus.push_back(std::move(s));
    }
    auto slots = testing::common_slots(sdus);
    for (auto& s : slots) {
      if (u(4) == 0) s.bits[u(s.bits.size())] ^= 1;
      if (u(8) == 0) for (int f = 0; f < 40; ++f) s.bits[u(s.bits.size())] ^= 1;
      if (u(10) == 0) s.quality = 0.5f;
      // Shifts the position by -4 to +4. The arithmetic is unsigned and wraps, so a draw of 1
      // still moves it back by 3.
      if (u(12) == 0) s.position += u(9) - 4;
      // Must stay the last change: it can leave a slot with no bits, and the flips above would
      // then call u(0).
      if (u(30) == 0) s.bits.resize(u(400), 1);
    }
    auto st = common_state();
    const auto records = testing::ingest_slots(st, slots);
    EXPECT_LE(records.size(), sdus.size());
    for (const auto& r : records) {
      EXPECT_TRUE(r.kind == "sdu" || r.kind == "service_ids" || r.kind == "service_info" || r.kind == "line_table");
      EXPECT_EQ(r.dir, kDirCommon);
      EXPECT_TRUE(r.detail.is_object());
    }
    // The same SDUs straight into the layer: at most one record each.
    CommonState direct;
    // One state serves all the SDUs of the round, so damaged ones also meet what earlier ones left
    // behind.
    for (const Bytes& s : sdus) {
      const auto r = parse_common_sdu(s, direct);
      if (s.empty()) {
        EXPECT_FALSE(r);
      }
    }
  }
}

}  // namespace
}  // namespace orvek::datalink
