// The downlink chain with slot rescue on generated air signals, row by row against the plain chain: the full
// decoder must settle at least as many slots as the plain one everywhere, never report a slot that was not
// sent, and never return verified bits that differ from the sent ones.

#include <gtest/gtest.h>

#include <map>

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
  std::size_t wrong_verified = 0;  // code words or link-settled slots whose bits differ from the sent ones
};

struct Outcome {
  std::size_t sent = 0;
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
    if (b.code_ok && !same) ++c.wrong_verified;
  }
  return c;
}

// One 4 s block of mixed traffic (link chains, voice, a reference burst), decoded as the engine hands it over.
Outcome run(const Condition& c, std::uint64_t seed) {
  using K = txgen::SlotItem::Kind;
  using testing::slot_item;
  txgen::Impairments imp;
  imp.cfo_hz = c.cfo_hz;
  imp.drift_ppm = c.drift_ppm;
  imp.taps = c.taps;
  imp.iq_swap = c.inverted;
  const auto g = testing::generate_downlink_block(c.snr_db, imp,
                                                  {slot_item(K::link), slot_item(K::link), slot_item(K::voice),
                                                   slot_item(K::voice), slot_item(K::link), slot_item(K::reference, 2)},
                                                  seed);
  const std::span<const Sample> block = g->samples;
  const auto& sent = g->sent;
  Outcome o;
  o.sent = g->data_slots;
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
      {"Es/N0 7 dB", 7.0, 0, 0, {}, false, 0.0},
      {"CFO -800 Hz, 15 dB", 15.0, -800, 0, {}, false, 0.85},
      {"drift 100 ppm, 20 dB", 20.0, 0, 100, {}, false, 0.85, true},
      {"two-path 0.4 at 4 samples, 20 dB", 20.0, 0, 0, {{4.0 / txgen::kChannelRate, {0.4, 0.1}}}, false, 0.5},
      {"inverted spectrum, 15 dB", 15.0, 0, 0, {}, true, 0.90},
  };
  for (const auto& c : rows) {
    const Outcome o = run(c, 11);
    ASSERT_GT(o.sent, 60u) << c.name;
    const double share = static_cast<double>(o.full.exact) / static_cast<double>(o.sent);
    std::printf("%-34s sent %3zu  plain %3zu  full %3zu (%.3f)\n", c.name, o.sent, o.plain.exact, o.full.exact,
                share);
    EXPECT_GE(o.full.exact, o.plain.exact) << c.name;
    if (c.gains) {
      EXPECT_GT(o.full.exact, o.plain.exact) << c.name;
    }
    EXPECT_GE(share, c.floor) << c.name;
    EXPECT_EQ(o.full.false_slots, 0u) << c.name;
    EXPECT_EQ(o.full.wrong_verified, 0u) << c.name;
  }
}

}  // namespace
}  // namespace orvek::tavel
