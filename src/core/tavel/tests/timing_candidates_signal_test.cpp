// Slots whose timing falls between sample positions, as the test-signal generator sends them: neighbouring
// timings of the search often read the same bits, or bits that differ only after the link block, with different
// sync scores. A kept reading carries the best score any timing gave its bits, and a slot that a link block
// settles reports the best score of the readings that bear the block out, so its `midamble` follows the signal,
// not the order of the search.

#include <gtest/gtest.h>

#include <map>

#include "core/tavel/decode.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/demod/framesync.h"
#include "core/tavel/demod/sync_correlation.h"
#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/test_support/generated_block.h"

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;

// One 4 s block of link-block chains whose symbol instants lie two samples off the grid, at 22 dB.
std::unique_ptr<testing::GeneratedBlock> off_grid_block(std::uint64_t seed) {
  txgen::Impairments imp;
  imp.timing_offset_s = 2.0 / txgen::kChannelRate;
  return testing::generate_downlink_block(22.0, imp, {testing::slot_item(txgen::SlotItem::Kind::link)}, seed);
}

// Per reading that some timing of the search gives a burst: the first score the search meets it with and the
// best score any timing gives it.
struct Seen {
  std::uint64_t first = 0;
  std::uint64_t best = 0;
};

std::map<Bits, Seen> readings(std::span<const Sample> y, const DecodedBurst& b) {
  std::map<Bits, Seen> out;
  for (int j = 0; j < 32; ++j) {
    const auto symbols = demodulate_block(8, y, b.position / 2, 0.25f * static_cast<float>(j));
    if (!symbols) continue;
    const SyncCorrelation c = correlate_sync(*symbols);
    const auto [it, fresh] = out.try_emplace(c.bits, Seen{c.score, c.score});
    if (!fresh) it->second.best = std::max(it->second.best, c.score);
  }
  return out;
}

// The bursts as the span decoders hand them to the burst decoder.
std::vector<DecodedBurst> synced_bursts(std::span<const Sample> y) {
  const DemodResult first = demodulate(8, y, 0);
  const auto sync = frame_sync(first.symbols);
  const std::uint64_t phase = sync.empty() ? 0 : sync.front().position % kSlotSymbols;
  const DemodResult second = demodulate(8, y, phase);
  return sync_search(second, frame_sync(second.symbols));
}

TEST(TimingCandidates, AReadingSeenAtSeveralTimingsKeepsItsBestSyncScore) {
  for (const std::uint64_t seed : {1u, 2u}) {
    const auto g = off_grid_block(seed);
    const auto y = matched_filter(g->samples);
    auto bursts = synced_bursts(y);
    ASSERT_GE(bursts.size(), 90u) << seed;
    BurstDecodeWork work(bursts.size());
    search_burst_timings(8, y, bursts, false, work);
    std::size_t met_worse_first = 0;
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      const auto seen = readings(y, bursts[i]);
      for (const BurstCandidate& c : work.burst_candidates[i]) {
        const auto it = seen.find(c.bits);
        ASSERT_NE(it, seen.end()) << "seed " << seed << " burst " << i;
        EXPECT_EQ(reported_score(c), it->second.best) << "seed " << seed << " burst at " << bursts[i].position;
        met_worse_first += it->second.first < it->second.best;
      }
    }
    // The block shows the case: readings that an earlier timing met with fewer sync symbols matching.
    EXPECT_GT(met_worse_first, 3u) << seed;
  }
}

TEST(TimingCandidates, ASlotSettledByItsLinkBlockReportsTheBestScoreOfItsReading) {
  for (const std::uint64_t seed : {1u, 2u}) {
    const auto g = off_grid_block(seed);
    const auto y = matched_filter(g->samples);
    const auto bursts = decode_span(g->samples);
    std::size_t checked = 0, perfect = 0;
    for (const DecodedBurst& b : bursts) {
      const auto it = g->sent.find(b.position);
      if (it == g->sent.end() || it->second->slot.kind != txgen::SlotKind::data) continue;
      // Slots whose link block verified without a correction, with the bits sent (the next block settles the bits
      // after this one).
      if (b.burst_class != kBurstUsable || b.code_ok || b.corrected != 0) continue;
      if (!std::equal(b.bits.begin(), b.bits.end(), it->second->slot.bits.begin())) continue;
      const auto seen = readings(y, b);
      const auto r = seen.find(b.bits);
      if (r == seen.end()) continue;
      ++checked;
      perfect += r->second.best == 24;
      EXPECT_EQ(b.midamble, static_cast<float>(r->second.best) / 24.0f)
          << "seed " << seed << " slot at " << b.position;
    }
    EXPECT_GT(checked, 60u) << seed;
    EXPECT_EQ(perfect, checked) << seed;  // at 22 dB some timing reads every sync symbol of every slot
  }
}

}  // namespace
}  // namespace orvek::tavel
