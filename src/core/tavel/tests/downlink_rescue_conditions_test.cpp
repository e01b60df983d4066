// The downlink chain with slot rescue on generated air signals, row by row against the plain chain: the full
// decoder must settle at least as many slots as the plain one everywhere, never report a slot that was not
// sent, and never return a code word that differs from the sent one where the checks cover it.

#include <gtest/gtest.h>

#include <map>

#include "core/tavel/codes/code.h"
#include "core/tavel/decode.h"
#include "core/tavel/test_support/generated_block.h"

namespace orvek::tavel {
namespace {

struct Condition {
  const char* name;
  std::optional<double> snr_db;
  double cfo_hz = 0.0;
  double drift_ppm = 0.0;
  std::vector<txgen::MultipathTap> taps;
  bool inverted = false;
  double floor = 1.0;  // share of data slots the full decoder must return exactly
  bool gains = false;  // the full decoder must settle strictly more than the plain chain
};

struct Count {
  std::size_t exact = 0;
  std::size_t false_slots = 0;     // usable bursts where nothing was sent
  std::size_t wrong_verified = 0;  // code words that differ from a sent code word on a covered position
  // Code words where no code word was sent: a voice later slot of type 0 whose tail starts a link block
  // differs from a code word in row 133 alone half the time, which the single map reads as an error at 295
  // (a link block decoded across the next pair may then rewrite that tail and leave the flag set).
  std::size_t corrected_into_code = 0;
  std::size_t code_words = 0;  // code words returned as sent on every covered position
};

bool covered_bits_equal(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
  return std::ranges::all_of(code_word_positions(), [&](std::uint16_t p) { return a[p] == b[p]; });
}

struct Outcome {
  std::size_t sent = 0;
  std::size_t sent_code_words = 0;
  Count plain, full;
};

Count score(const std::vector<DecodedBurst>& bursts, const std::map<std::uint64_t, const txgen::PlacedSlot*>& sent) {
  Count c;
  for (const auto& b : bursts) {
    // Clock drift moves the received slots a few units off their nominal positions.
    auto it = sent.lower_bound(b.position > 3 ? b.position - 3 : 0);
    if (it != sent.end() && it->first > b.position + 3) it = sent.end();
    if (it == sent.end()) {
      if (b.burst_class == kBurstUsable && b.midamble >= 0.75f) ++c.false_slots;
      continue;
    }
    const auto& slot = it->second->slot;
    if (slot.kind != txgen::SlotKind::data || b.bits.size() != 336) continue;
    const bool same = std::equal(b.bits.begin(), b.bits.end(), slot.bits.begin());
    c.exact += same;
    if (!b.code_ok) continue;
    // The checks vouch for the covered positions only: uncoded speech bits may still be wrong.
    if (!is_code_word(slot.bits)) {
      ++c.corrected_into_code;
    } else if (!covered_bits_equal(b.bits, slot.bits)) {
      ++c.wrong_verified;
    } else {
      ++c.code_words;
    }
  }
  return c;
}

using K = txgen::SlotItem::Kind;
using testing::slot_item;

// Link chains, voice, a reference burst.
const std::vector<txgen::SlotItem> mixed_traffic{slot_item(K::link),  slot_item(K::link), slot_item(K::voice),
                                                 slot_item(K::voice), slot_item(K::link), slot_item(K::reference, 2)};

// One 4 s block of the traffic, decoded as the engine hands it over.
Outcome run(const Condition& c, std::uint64_t seed, const std::vector<txgen::SlotItem>& traffic = mixed_traffic) {
  txgen::Impairments imp;
  imp.cfo_hz = c.cfo_hz;
  imp.drift_ppm = c.drift_ppm;
  imp.taps = c.taps;
  imp.iq_swap = c.inverted;
  const auto g = testing::generate_downlink_block(c.snr_db, imp, traffic, seed);
  const std::span<const Sample> block = g->samples;
  const auto& sent = g->sent;
  Outcome o;
  o.sent = g->data_slots;
  for (const auto& [pos, s] : sent) o.sent_code_words += is_code_word(s->slot.bits);
  o.plain = score(decode_span(block), sent);
  o.full = score(decode_span_mlse(block, kFullRescue, 0, SlotPhaseHint{}).bursts, sent);
  return o;
}

TEST(DownlinkRescueConditions, FullDecoderSettlesAtLeastThePlainChainPerRow) {
  // Floors are the full decoder's share today, rounded down.
  const std::vector<Condition> rows{
      {"Es/N0 20 dB", 20.0, 0, 0, {}, false, 0.97},
      {"Es/N0 12 dB", 12.0, 0, 0, {}, false, 0.70},
      {"Es/N0 9 dB", 9.0, 0, 0, {}, false, 0.18, true},
      {"Es/N0 7 dB", 7.0, 0, 0, {}, false, 0.02},
      {"CFO -800 Hz, 15 dB", 15.0, -800, 0, {}, false, 0.90},
      {"drift 100 ppm, 20 dB", 20.0, 0, 100, {}, false, 0.85, true},
      {"two-path 0.4 at 4 samples, 20 dB", 20.0, 0, 0, {{4.0 / txgen::kChannelRate, {0.4, 0.1}}}, false, 0.5},
      {"inverted spectrum, 15 dB", 15.0, 0, 0, {}, true, 0.90},
  };
  for (const auto& c : rows) {
    const Outcome o = run(c, 11);
    ASSERT_GT(o.sent, 60u) << c.name;
    const double share = static_cast<double>(o.full.exact) / static_cast<double>(o.sent);
    std::printf("%-34s sent %3zu  plain %3zu  full %3zu (%.3f), %zu corrected into a code word\n", c.name, o.sent,
                o.plain.exact, o.full.exact, share, o.full.corrected_into_code);
    EXPECT_GE(o.full.exact, o.plain.exact) << c.name;
    if (c.gains) {
      EXPECT_GT(o.full.exact, o.plain.exact) << c.name;
    }
    EXPECT_GE(share, c.floor) << c.name;
    EXPECT_EQ(o.full.false_slots, 0u) << c.name;
    EXPECT_EQ(o.full.wrong_verified, 0u) << c.name;
  }
}

// A channel of voice only: its later slots of type 0 are code words, which the code-word tiers, the code-word
// repair and the re-search's pairings build on.
TEST(DownlinkRescueConditions, VoiceChannelPerRow) {
  // Floors are the full decoder's share today, rounded down.
  const std::vector<Condition> rows{
      {"Es/N0 20 dB", 20.0, 0, 0, {}, false, 0.97},
      {"Es/N0 12 dB", 12.0, 0, 0, {}, false, 0.65},
      {"Es/N0 9 dB", 9.0, 0, 0, {}, false, 0.02},
      {"CFO -800 Hz, 15 dB", 15.0, -800, 0, {}, false, 0.85},
      {"drift 100 ppm, 20 dB", 20.0, 0, 100, {}, false, 0.65},
      {"two-path 0.4 at 4 samples, 20 dB", 20.0, 0, 0, {{4.0 / txgen::kChannelRate, {0.4, 0.1}}}, false, 0.15},
  };
  for (const auto& c : rows) {
    const Outcome o = run(c, 23, {slot_item(K::voice)});
    ASSERT_GT(o.sent, 60u) << c.name;
    ASSERT_GE(o.sent_code_words, 4u) << c.name;
    const double share = static_cast<double>(o.full.exact) / static_cast<double>(o.sent);
    std::printf("%-34s sent %3zu  plain %3zu  full %3zu (%.3f), code words %zu of %zu (plain %zu)\n", c.name,
                o.sent, o.plain.exact, o.full.exact, share, o.full.code_words, o.sent_code_words,
                o.plain.code_words);
    EXPECT_GE(o.full.exact, o.plain.exact) << c.name;
    EXPECT_GE(share, c.floor) << c.name;
    EXPECT_EQ(o.full.false_slots, 0u) << c.name;
    EXPECT_EQ(o.full.wrong_verified, 0u) << c.name;
    EXPECT_EQ(o.plain.wrong_verified, 0u) << c.name;
  }
}

}  // namespace
}  // namespace orvek::tavel
