// The slot equaliser against the plain demodulator on generated two-path channels: a delayed echo smears the
// symbols into each other, which the plain receiver cannot undo and the trained equaliser can.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/tavel/demod/demod.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/equalizer/equalize.h"
#include "core/tavel/demod/sync_correlation.h"
#include "txgen/render.h"

namespace orvek::tavel {
namespace {

struct Echo {
  const char* name;
  double delay_samples;  // channel samples at 38400 S/s (8 per symbol)
  std::complex<double> gain;
  std::optional<double> snr_db;
  double floor;  // share of slots the equaliser must recover exactly (all 336 bits)
};

struct Receivers {
  std::size_t slots = 0;
  std::size_t plain_trained = 0;  // 24 of 24 training symbols
  std::size_t plain_exact = 0;
  std::size_t eq_trained = 0;
  std::size_t eq_exact = 0;
};

Receivers run(const Echo& e, std::uint64_t seed) {
  txgen::Plan plan;
  plan.seed = seed;
  plan.snr_db = e.snr_db;
  txgen::ChannelPlan ch;
  ch.id = "m";
  ch.start_units = 200;
  ch.impairments.taps = {txgen::MultipathTap{0.0, {1.0, 0.0}},
                         txgen::MultipathTap{e.delay_samples / txgen::kChannelRate, e.gain}};
  txgen::SlotItem link;
  link.kind = txgen::SlotItem::Kind::link;
  ch.slots = {link};
  plan.channels.push_back(ch);
  const double seconds = 0.6;
  const txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], seconds, seed);
  const std::vector<Sample> y = matched_filter(txgen::render_baseband(plan, tx, seconds));

  Receivers r;
  for (const auto& s : tx.slots) {
    if (s.slot.kind != txgen::SlotKind::data || 4 * s.position + 16 + 1536 + 128 >= y.size()) continue;
    ++r.slots;
    const std::uint64_t start = s.position >> 1;
    const float base = 4.0f * static_cast<float>(s.position & 1);

    // Plain path: the burst decoder's timing search, best sync score first.
    std::uint64_t best_score = 0;
    float best_t = base;
    std::vector<std::uint8_t> plain_bits;
    for (float t = 0.0f; t < 8.0f; t += 0.25f) {
      const auto sym = demodulate_block(8, y, start, base + t);
      if (!sym) continue;
      auto c = correlate_sync(*sym);
      if (c.score > best_score || plain_bits.empty()) {
        best_score = c.score;
        best_t = base + t;
        plain_bits = std::move(c.bits);
      }
    }
    if (best_score == 24) ++r.plain_trained;
    if (std::equal(plain_bits.begin(), plain_bits.end(), s.slot.bits.begin(), s.slot.bits.end())) ++r.plain_exact;

    // Equaliser at that timing and ±2 samples, as the slot decoder tries it; the best training count wins.
    std::optional<EqualizedSlot> best;
    std::uint8_t best_matches = 0;
    for (float off : {0.0f, -2.0f, 2.0f}) {
      auto eq = equalize_slot(y, 8, start, best_t + off);
      if (!eq) continue;
      const std::uint8_t m = match_candidate_bits(eq->symbols, all_training_blocks, 3);
      if (!best || m > best_matches) {
        best_matches = m;
        best = std::move(eq);
      }
    }
    if (!best) continue;
    if (best_matches == 24) ++r.eq_trained;
    const auto bits = symbols_to_bits(best->symbols);
    if (std::equal(bits.begin(), bits.end(), s.slot.bits.begin(), s.slot.bits.end())) ++r.eq_exact;
  }
  return r;
}

double share(std::size_t n, std::size_t of) { return static_cast<double>(n) / static_cast<double>(of); }

TEST(EqualizeMultipath, StrongEchoDefeatsThePlainPathButNotTheEqualizer) {
  // An echo of 0.7 one symbol late, no noise.
  const Receivers r = run({"echo 0.7 at 1 symbol", 8.0, {0.7, 0.0}, std::nullopt, 1.0}, 3);
  ASSERT_GE(r.slots, 10u);
  EXPECT_EQ(r.eq_trained, r.slots);
  // A data symbol may still go wrong where the echo nearly cancels the direct path.
  EXPECT_GE(share(r.eq_exact, r.slots), 0.9);
  EXPECT_LT(r.plain_trained, r.slots / 2);
  EXPECT_EQ(r.plain_exact, 0u);
}

TEST(EqualizeMultipath, GainOverThePlainPathPerChannel) {
  // Floors are what the equaliser achieves today, rounded down; it must also never do worse than the plain path.
  const Echo rows[] = {
      {"echo 0.3 at 1/2 symbol, 20 dB", 4.0, {0.3, 0.0}, 20.0, 0.95},
      {"echo 0.5 at 1 symbol, 20 dB", 8.0, {0.0, 0.5}, 20.0, 0.95},
      {"echo 0.7 at 1 symbol, 25 dB", 8.0, {-0.7, 0.0}, 25.0, 0.60},
      {"echo 0.5 at 1.5 symbols, 20 dB", 12.0, {0.35, -0.35}, 20.0, 0.95},
      {"echo 0.4 at 2 symbols, 20 dB", 16.0, {0.4, 0.0}, 20.0, 0.90},
      {"echo 0.5 at 1 symbol, 15 dB", 8.0, {0.5, 0.0}, 15.0, 0.70},
  };
  for (const auto& e : rows) {
    const Receivers r = run(e, 11);
    ASSERT_GE(r.slots, 10u) << e.name;
    std::printf("%-34s plain %2zu/%2zu trained %2zu exact | equaliser %2zu trained %2zu exact\n", e.name, r.slots,
                r.plain_trained, r.plain_exact, r.eq_trained, r.eq_exact);
    EXPECT_GE(share(r.eq_exact, r.slots), e.floor) << e.name;
    EXPECT_GE(r.eq_exact, r.plain_exact) << e.name;
    EXPECT_GE(r.eq_trained, r.plain_trained) << e.name;
  }
}

}  // namespace
}  // namespace orvek::tavel
