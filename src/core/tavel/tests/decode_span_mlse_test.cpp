/*
 * Tests the search for a slot grid by probing and the full rescue decoding of a block. The probe
 * test swaps in a receiver that records each start symbol it is asked for and succeeds at a chosen
 * one. The block test renders a generated channel and compares the rescue result with the plain
 * decoder, record by record.
 */
#include <gtest/gtest.h>

#include "core/tavel/decode.h"
#include "txgen/render.h"

namespace orvek::tavel {
namespace {

TEST(MlseGridProbe, EverySeventhSlotFromTheStartUntilOneSucceeds) {
  struct Case {
    std::uint64_t start_symbol, count, phase;
    std::optional<std::uint64_t> good;  // start symbol of the slot that syncs
    std::vector<std::uint64_t> probed;
    bool result;
  };
  // Probed starts are absolute symbols on the grid of the phase. For start 1000 and phase 10, slot
  // 5 begins at 970, before the block, so probing starts with slot 6 at 1162 and goes on in steps
  // of seven slots.
  const Case cases[] = {
      // A = 29, C = ceil(990 / 192) = 6, D = 23: four probes.
      {1000, 5760, 10, std::nullopt, {10 + 192 * 6, 10 + 192 * 13, 10 + 192 * 20, 10 + 192 * 27}, false},
      {1000, 5760, 10, 10 + 192 * 13, {10 + 192 * 6, 10 + 192 * 13}, true},
      {0, 5760, 10, std::nullopt, {10, 10 + 192 * 7, 10 + 192 * 14, 10 + 192 * 21, 10 + 192 * 28}, false},
      {0, 5, 10, std::nullopt, {}, false},  // fewer symbols than the phase
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> probed;
    SlotReceivers rx{nullptr, [&](std::span<const Sample>, std::uint64_t, std::uint64_t start, float t,
                                  MlseSetting s) -> std::optional<SlotCandidate> {
                       EXPECT_EQ(t, 0.0f);
                       EXPECT_EQ(s, MlseSetting::a);
                       probed.push_back(start);
                       // An empty good start compares unequal to every start, so in those cases no
                       // probe succeeds and the whole list is walked.
                       if (c.good != start) return std::nullopt;
                       SlotCandidate k;
                       k.sync_source = GivenSync{18};
                       return k;
                     }};
    const GridProbeContext ctx{c.start_symbol, c.count, {}, 8, &rx};
    EXPECT_EQ(mlse_grid_probe(ctx, c.phase), c.result);
    EXPECT_EQ(probed, c.probed);
  }
}

TEST(DecodeSpanMlse, CleanBlockMatchesThePlainChainAndKeepsItsGrid) {
  txgen::Plan plan;
  plan.seed = 3;
  txgen::ChannelPlan ch;
  ch.id = "d";
  ch.start_units = 200;
  ch.slots = {txgen::SlotItem{txgen::SlotItem::Kind::link}, txgen::SlotItem{txgen::SlotItem::Kind::voice}};
  plan.channels.push_back(ch);
  const txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], 1.0, 3);
  const auto x = txgen::render_baseband(plan, tx, 1.0);
  const auto plain = decode_span(x);
  ASSERT_GT(plain.size(), 15u);
  // A remembered phase far from the found one, with no sync near it: the grid that was found stays.
  SlotPhaseHint hint;
  hint.phase = (plain.front().position + 100) % 384;
  hint.check_grid = true;
  const auto full = decode_span_mlse(x, kFullRescue, 0, hint);
  EXPECT_FALSE(full.regridded);
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(full.bursts.size(), plain.size());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_EQ(full.bursts[k].position, plain[k].position);
    EXPECT_EQ(full.bursts[k].bits, plain[k].bits);
  }
}

}  // namespace
}  // namespace orvek::tavel
