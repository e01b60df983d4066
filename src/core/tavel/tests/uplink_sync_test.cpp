/*
 * Tests uplink burst synchronisation from its smallest piece up to the whole chain. Hand-built
 * phase sequences check the correlator, a double-precision sum serves as its yardstick, plain
 * candidate lists check the pruning, and rendered bursts with known bits check slot demodulation
 * and the final records. A burst is rendered, matched filtered, correlated and then cut into
 * slots, in that order; uplink_sync starts from unfiltered samples, uplink_sync_filtered after the
 * filter. Offsets count samples at eight per symbol, so a slot of 192 symbols is 1536 samples.
 */
#include "core/tavel/uplink/uplink_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "core/tavel/test_support/uplink_signal.h"

namespace orvek::tavel {
namespace {

using testing::make_uplink_burst;
using testing::render_uplink;
using testing::UplinkScene;

TEST(UplinkReference, PreambleAndSyncFields) {
  const auto& pre = uplink_preamble_pattern();
  // "A2..." most significant bit first; the pattern ends in "20".
  const std::uint8_t head[8] = {1, 0, 1, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pre[i], head[i]) << i;
  const std::uint8_t tail[8] = {0, 0, 1, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pre[136 + i], tail[i]) << i;

  const auto& ref = uplink_reference();
  // Bits 10, 10, 00, 10 by the Gray table 10 -> 3, 00 -> 0.
  EXPECT_EQ(ref[0], 3);
  EXPECT_EQ(ref[1], 3);
  EXPECT_EQ(ref[2], 0);
  EXPECT_EQ(ref[3], 3);
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(ref[15 + j], sync_pattern_a[j]);
    EXPECT_EQ(ref[79 + j], sync_pattern_a[j]);
  }
  // Position 23 takes preamble bits 30 and 31 (15 symbols before the first sync field).
  EXPECT_EQ(ref[23], dibit_symbol(pre[30], pre[31]));
  // Position 78 is the last symbol before the second sync field, 55 places after position 23, so
  // it takes bits 30 + 2 * 55 = 140 and 141.
  EXPECT_EQ(ref[78], dibit_symbol(pre[140], pre[141]));
}

// Filtered samples that hold phasor k on samples 8k..8k+7: the reference's phase steps at every offset 0..7.
std::vector<Sample> reference_run(std::size_t n, float rotation_per_step, bool mirrored) {
  std::vector<Sample> x(n);
  const auto& ref = uplink_reference();
  float phase = 0.4f;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i / 8;
    if (i % 8 == 0 && k > 0) {
      // The reference lists steps between symbols, so phasor k is reached by step k - 1. Past its
      // end any fixed symbol will do, because the last sample the sum needs is 8 * 87 = 696.
      const std::uint8_t v = k - 1 < ref.size() ? ref[k - 1] : static_cast<std::uint8_t>((k * 7) & 3);
      // Symbol v turns the phase by (2v + 1) * 45 degrees: 0 gives 45, 3 gives 315. The rotation
      // is added at each step, as a carrier frequency offset would do.
      phase += (2.0f * v + 1.0f) * std::numbers::pi_v<float> / 4.0f + rotation_per_step;
    }
    // Negating the phase conjugates the sample, which is what a mirrored spectrum looks like.
    x[i] = std::polar(1.0f, mirrored ? -phase : phase);
  }
  return x;
}

TEST(UplinkCorrelation, SpanLengthBoundsTheOffsets) {
  // Offset o is tried only while o + 704 < n, so 704 samples allow none and 705 allow offset 0
  // alone.
  EXPECT_TRUE(uplink_correlate(reference_run(704, 0.0f, false)).empty());
  const auto c = uplink_correlate(reference_run(705, 0.0f, false));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].offset, 0u);
  EXPECT_NEAR(c[0].metric, 1.0f, 1e-5f);
  EXPECT_TRUE(uplink_correlate(std::vector<Sample>(2000)).empty());  // no energy anywhere
}

TEST(UplinkCorrelation, RotationAndMirror) {
  struct Case {
    float rotation;
    bool mirrored;
    float phase;
  };
  // The expected phase keeps the sign of the unmirrored signal. With rotation 0.7 and a mirror the
  // samples turn by -0.7 per step, yet 0.7 is expected, because the conjugation is undone before
  // the phase is taken.
  for (const Case& c : {Case{0.0f, false, 0.0f}, Case{0.5f, false, 0.5f}, Case{-1.2f, false, -1.2f},
                        Case{0.0f, true, 0.0f}, Case{0.7f, true, 0.7f}}) {
    const auto r = uplink_correlate(reference_run(705, c.rotation, c.mirrored));
    ASSERT_EQ(r.size(), 1u) << c.rotation;
    EXPECT_EQ(r[0].conjugated, c.mirrored);
    EXPECT_NEAR(r[0].metric, 1.0f, 1e-5f);
    EXPECT_NEAR(r[0].phase, c.phase, 1e-4f);
  }
}

// The correlation written out plainly in double precision, per offset.
struct PlainPeak {
  double metric;
  bool conjugated;
};
// Multiplies samples one symbol apart, removes the reference step from each product and sums.
// Dividing by sqrt(87 * e) makes the metric independent of level and at most 1: with 87 aligned
// products of magnitude 1 it is 87 / sqrt(87 * 87) = 1. The caller must keep o + 696 inside x.
PlainPeak plain_correlation(std::span<const Sample> x, std::size_t o) {
  const auto& ref = uplink_reference();
  std::complex<double> p, q;
  double e = 0;
  for (std::size_t k = 0; k < 87; ++k) {
    const std::complex<double> d = std::complex<double>(x[o + 8 * k + 8]) * std::conj(std::complex<double>(x[o + 8 * k]));
    const std::complex<double> r = std::polar(1.0, -(2.0 * ref[k] + 1.0) * std::numbers::pi / 4.0);
    p += d * r;
    // The same sum for a mirrored signal, whose products have to be conjugated before the
    // reference is removed.
    q += std::conj(d) * r;
    e += std::norm(d);
  }
  const bool conj = std::norm(p) < std::norm(q);
  return {std::abs(conj ? q : p) / std::sqrt(87.0 * e), conj};
}

TEST(UplinkCorrelation, AgreesWithPlainSumAtEveryOffset) {
  // A burst in noise, with a length that leaves a tail of offsets outside the eight-wide groups.
  const auto burst = make_uplink_burst(300, 2, 11);
  UplinkScene scene;
  scene.samples = 3000 + 5;
  scene.snr_db = 6.0;
  const auto y = matched_filter(render_uplink({burst}, scene));
  const auto fast = uplink_correlate(y);
  // next walks through the fast result in step with o, so this comparison also relies on the
  // result being ascending by offset.
  std::size_t next = 0, strong = 0;
  for (std::size_t o = 0; o + 704 < y.size(); ++o) {
    const PlainPeak p = plain_correlation(y, o);
    const bool listed = next < fast.size() && fast[next].offset == o;
    // Metrics from 0.3999 up to 0.4001 are left unjudged: so close to the 0.4 threshold, float and
    // double rounding may decide differently.
    if (p.metric >= 0.4001) {
      ++strong;
      EXPECT_TRUE(listed) << o;
    } else if (p.metric < 0.3999) {
      EXPECT_FALSE(listed) << o;
    }
    if (listed) {
      EXPECT_NEAR(fast[next].metric, p.metric, 1e-4) << o;
      EXPECT_EQ(fast[next].conjugated, p.conjugated) << o;
      ++next;
    }
  }
  // An entry that is out of order, duplicated or beyond the last offset would stop next short of
  // the end.
  EXPECT_EQ(next, fast.size());
  // Without one strong offset the loop could pass on an empty result.
  EXPECT_GT(strong, 0u);
}

TEST(UplinkCandidates, PruningKeepsOnePerSlot) {
  struct Case {
    std::vector<UplinkSyncCandidate> in;
    std::vector<std::uint64_t> kept;
  };
  // Candidates closer than one slot, 1536 samples, compete and the larger metric wins. The last
  // two cases hold the same pair in opposite orders: ties follow the input order, not the lower
  // offset.
  const std::vector<Case> cases{
      {{{100, 0.5f, 0, false}, {1635, 0.6f, 0, false}}, {1635}},        // 1535 apart: the stronger
      {{{100, 0.5f, 0, false}, {1636, 0.6f, 0, false}}, {100, 1636}},   // 1536 apart: both
      {{{1636, 0.6f, 0, false}, {100, 0.5f, 0, false}}, {100, 1636}},   // result ascending by offset
      // A candidate dropped by a stronger one does not block a third.
      {{{0, 0.9f, 0, false}, {1000, 0.8f, 0, false}, {2000, 0.7f, 0, false}}, {0, 2000}},
      {{{10, 0.5f, 0, false}, {20, 0.5f, 0, false}}, {10}},             // equal metrics: the earlier
      {{{20, 0.5f, 0, false}, {10, 0.5f, 0, false}}, {20}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto out = prune_uplink_candidates(cases[i].in);
    std::vector<std::uint64_t> offsets;
    for (const auto& c : out) offsets.push_back(c.offset);
    EXPECT_EQ(offsets, cases[i].kept) << "case " << i;
  }
}

TEST(UplinkSlots, SlotCountFollowsTheSpan) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  std::vector<Sample> x(20000);
  for (auto& v : x) v = {g(rng), g(rng)};
  const UplinkSyncCandidate at0{0, 1.0f, 0.0f, false};
  struct Case {
    std::size_t n;
    int timing;
    std::size_t slots;
  };
  // Slot k needs sample 1536 (k + 1) + t0 below n - 1.
  for (const Case& c : {Case{6145, 0, 3}, Case{6146, 0, 4}, Case{20000, 0, 12}, Case{20000, -4, 0},
                        Case{20000, -1, 0}, Case{20000, 1, 12}, Case{1537, 0, 0}, Case{1538, 0, 1}}) {
    const auto s = demodulate_uplink_slots(std::span<const Sample>(x).first(c.n), at0, 192, c.timing);
    EXPECT_EQ(s.size(), c.slots) << c.n << " " << c.timing;
  }
}

TEST(UplinkSlots, CandidateAtOffset3000) {
  const auto burst = make_uplink_burst(746, 4, 5);
  UplinkScene scene;
  scene.samples = 10000;
  const auto y = matched_filter(render_uplink({burst}, scene));
  const auto cands = uplink_sync_filtered(y);
  ASSERT_EQ(cands.size(), 1u);
  // Positions count units of four samples. Unit 746 is sample 2984, and the sync offset lies 16
  // samples after it.
  EXPECT_EQ(cands[0].sync.offset, 3000u);
  EXPECT_GT(cands[0].sync.metric, 0.95f);
  const auto& recs = cands[0].records;
  // Slot 3 needs sample 3000 + 4 * 1536 = 9144 and fits into 10000; slot 4 would need 10680.
  ASSERT_EQ(recs.size(), 4u);  // the span ends inside the fifth slot
  for (std::size_t k = 0; k < recs.size(); ++k) {
    EXPECT_EQ(recs[k].position, 746 + 384 * k);
    EXPECT_EQ(recs[k].bits, std::vector<std::uint8_t>(burst.bits[k].begin(), burst.bits[k].end())) << k;
    EXPECT_FLOAT_EQ(recs[k].midamble, 1.0f);
    EXPECT_EQ(recs[k].burst_class, kBurstUsable);
    EXPECT_GT(recs[k].gridlock, 0.95f);
    EXPECT_EQ(recs[k].subframes, (std::array<std::uint8_t, 3>{0, 0, 1}));
    EXPECT_EQ(recs[k].head_bits.size(), 0u);
  }
  // Every combination sees the four slots here, in order of generation.
  ASSERT_EQ(cands[0].hypotheses.size(), 27u);
  for (const auto& h : cands[0].hypotheses) {
    ASSERT_EQ(h.bits.size(), 4u);
    ASSERT_EQ(h.confidences.size(), 4u);
    EXPECT_EQ(h.bits[1].size(), 336u);
    // There is one confidence per two-bit symbol, hence 168 for 336 bits.
    EXPECT_EQ(h.confidences[1].size(), 168u);
  }
  // Timing offset +4 quarter samples moves the start by one sample, still unit 746 (747 / 4 rounds down).
  const auto late = demodulate_uplink_slots(y, cands[0].sync, 16, 4);
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late[0].position, 746u);
}

TEST(UplinkSlots, ConstellationVariantsAndMirroredSpectrum) {
  const auto burst = make_uplink_burst(500, 3, 21);
  for (std::string_view variant : {"id", "inv2", "rot1", "rot3", "rot2", "inv0", "inv1", "inv3"}) {
    for (bool swap : {false, true}) {
      UplinkScene scene;
      // The burst at unit 500 should sync at 4 * 500 + 16 = 2016. Its third slot then needs sample
      // 6624 and a fourth would need 8160, so the span holds the burst's three slots and no more.
      scene.samples = 8000;
      scene.variant = variant;
      scene.iq_swap = swap;
      const auto cands = uplink_sync(render_uplink({burst}, scene));
      ASSERT_EQ(cands.size(), 1u) << variant << swap;
      const bool mirrored = variant.starts_with("inv");
      // An inverting variant and an I/Q swap each mirror the spectrum, and together they cancel,
      // so the flag is set when just one of them applies.
      EXPECT_EQ(cands[0].sync.conjugated, mirrored != swap) << variant << swap;
      ASSERT_EQ(cands[0].records.size(), 3u) << variant << swap;
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(cands[0].records[k].bits, std::vector<std::uint8_t>(burst.bits[k].begin(), burst.bits[k].end()))
            << variant << swap << k;
    }
  }
}

TEST(UplinkSlots, NoiseGivesNoUsableRecords) {
  UplinkScene scene;
  scene.samples = 20000;
  const auto cands = uplink_sync(render_uplink({}, scene));
  // Noise may still raise candidates; what matters is that none of their slots is classed as
  // usable.
  for (const auto& c : cands)
    for (const auto& r : c.records) EXPECT_EQ(r.burst_class, kBurstUnusable);
}

// A burst's slots end half a slot into the next burst's first slot; a start on the burst's own grid (a slot
// boundary that noise lifted above the threshold) ends nothing.
TEST(UplinkSlots, ABurstEndsWhereAnotherOffItsGridStarts) {
  struct Case {
    std::uint64_t next;
    std::size_t slots;
  };
  // Off the grid, the count is (next + 768) / 1536 rounded down and limited to 12: 5375 gives 6143
  // / 1536, so 3, while 5376 gives 6144 / 1536, so 4. A start within 64 samples of a multiple of
  // 1536 counts as on the grid: 6144 + 64 leaves all 12 slots, 6144 + 65 cuts them to 4.
  const Case cases[] = {{8064, 5},       {5375, 3},  {5376, 4},  {6911, 4},  {6912, 5},
                        {6144 + 64, 12}, {6144 + 65, 4}, {6144 - 64, 12}, {4608, 12}, {1536 * 20 + 700, 12}};
  for (const Case& c : cases) EXPECT_EQ(uplink_slots_before(0, c.next), c.slots) << c.next;
  // A start that precedes the burst itself does not shorten it.
  EXPECT_EQ(uplink_slots_before(5000, 4000), kUplinkMaxSlots);
}

}  // namespace
}  // namespace orvek::tavel
