// The downlink chain on generated air signals: what was sent must come back, and under impairments the share
// of slots recovered must not fall below what the decoder achieves today.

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
  double timing_offset = 0.0;  // channel samples
  double floor = 1.0;          // share of data slots whose bits must come back exactly
};

struct Outcome {
  std::size_t sent = 0;
  std::size_t exact = 0;
  std::size_t false_slots = 0;  // reported where nothing was sent
};

// One 4 s block of a channel carrying link-block chains, decoded as the engine hands it over.
Outcome run(const Condition& c, std::uint64_t seed) {
  using K = txgen::SlotItem::Kind;
  using testing::slot_item;
  txgen::Impairments imp;
  imp.cfo_hz = c.cfo_hz;
  imp.drift_ppm = c.drift_ppm;
  imp.timing_offset_s = c.timing_offset / txgen::kChannelRate;
  const auto g = testing::generate_downlink_block(
      c.snr_db, imp, {slot_item(K::link), slot_item(K::link), slot_item(K::link), slot_item(K::reference, 2)}, seed);
  const auto bursts = decode_span(g->samples);
  const auto& sent = g->sent;
  Outcome o;
  o.sent = g->data_slots;
  for (const auto& b : bursts) {
    const auto it = sent.find(b.position);
    if (it == sent.end()) {
      if (b.burst_class == kBurstUsable && b.midamble >= 0.75f) ++o.false_slots;
      continue;
    }
    const auto& slot = it->second->slot;
    if (slot.kind == txgen::SlotKind::data && b.bits.size() == 336 &&
        std::equal(b.bits.begin(), b.bits.end(), slot.bits.begin()))
      ++o.exact;
  }
  return o;
}

TEST(DownlinkConditions, CleanBlockDecodesEverySlotExactly) {
  const Outcome o = run({"clean", std::nullopt, 0, 0, 0, 1.0}, 1);
  ASSERT_GE(o.sent, 80u);
  EXPECT_EQ(o.exact, o.sent);
  EXPECT_EQ(o.false_slots, 0u);
}

TEST(DownlinkConditions, ShareOfSlotsRecoveredPerCondition) {
  // Floors are what the plain chain (no slot rescue) achieves today, rounded down; a regression fails.
  // Slots that no link block covers (beside the reference bursts) keep the plain demodulator's errors; a
  // large clock drift slips the slots off the block's single frame phase and is left to the rescue passes.
  const Condition rows[] = {
      {"Es/N0 20 dB", 20.0, 0, 0, 0, 0.97},
      {"Es/N0 15 dB", 15.0, 0, 0, 0, 0.97},
      {"Es/N0 12 dB", 12.0, 0, 0, 0, 0.85},
      {"Es/N0 9 dB", 9.0, 0, 0, 0, 0.25},
      {"CFO +300 Hz, 20 dB", 20.0, 300, 0, 0, 0.97},
      {"CFO -800 Hz, 20 dB", 20.0, -800, 0, 0, 0.97},
      {"drift 10 ppm, 20 dB", 20.0, 0, 10, 0, 0.90},
      {"drift 100 ppm, 20 dB", 20.0, 0, 100, 0, 0.45},
      {"timing +3.5 samples, 20 dB", 20.0, 0, 0, 3.5, 0.70},
      {"timing +1.25 samples, 15 dB", 15.0, 0, 0, 1.25, 0.85},
  };
  for (const auto& c : rows) {
    const Outcome o = run(c, 7);
    const double share = static_cast<double>(o.exact) / static_cast<double>(o.sent);
    std::printf("%-28s %3zu/%3zu exact (%.3f), %zu false\n", c.name, o.exact, o.sent, share, o.false_slots);
    EXPECT_GE(share, c.floor) << c.name;
    EXPECT_EQ(o.false_slots, 0u) << c.name;
  }
}

}  // namespace
}  // namespace orvek::tavel
