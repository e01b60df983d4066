// The uplink decoder step on generated recordings under the conditions a listener meets: weak bursts, bursts on
// silence, a busy channel, carrier and timing offsets, a mirrored spectrum. Every row counts the payloads sent
// (each burst's outer-coded word and each link block) that come back exactly, and any payload decoded where
// none was sent.

#include <gtest/gtest.h>

#include <cstdio>

#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/decode.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/test_support/uplink_signal.h"

namespace orvek::tavel {
namespace {

using testing::make_uplink_burst;
using testing::UplinkBurst;
using testing::UplinkScene;

std::uint64_t gap(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

struct Tally {
  std::size_t sent = 0;
  std::size_t exact = 0;
  std::size_t unsent = 0;  // verified payloads that match nothing sent
  void operator+=(const Tally& t) {
    sent += t.sent;
    exact += t.exact;
    unsent += t.unsent;
  }
};

// Every verified payload of the records: outer-coded words of first slots and link blocks of record pairs one
// slot apart, each matched against what was sent at that place.
Tally count(const std::vector<DecodedBurst>& out, const std::vector<UplinkBurst>& sent) {
  Tally t;
  for (const UplinkBurst& b : sent) t.sent += 1 + b.links.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const DecodedBurst& r = out[i];
    if (r.bits.size() >= 336) {
      const auto word = datalink::outer_decode(descramble_uplink_bits(r.bits), testing::uplink_identifier());
      if (word) {
        const auto b = std::find_if(sent.begin(), sent.end(), [&](const UplinkBurst& s) { return gap(s.position, r.position) <= 3; });
        if (b != sent.end() && word->word == b->word) ++t.exact;
        else ++t.unsent;
      }
    }
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      const auto link = decode_link_payload({r.bits, r.position}, {out[j].bits, out[j].position});
      if (!link) continue;
      bool matched = false;
      for (const UplinkBurst& b : sent)
        for (std::size_t k = 0; k < b.links.size(); ++k)
          matched |= gap(b.position + 384 * k, r.position) <= 3 && link->data == b.links[k];
      if (matched) ++t.exact;
      else ++t.unsent;
    }
  }
  return t;
}

enum class Layout { sparse, busy };

std::vector<UplinkBurst> layout(Layout l, std::uint64_t seed) {
  if (l == Layout::sparse)  // three bursts of different lengths in 2 s, each in a stretch of its own
    return {make_uplink_burst(2000, 2, seed), make_uplink_burst(6100, 4, seed + 1), make_uplink_burst(11050, 3, seed + 2)};
  // Two- and three-slot bursts 50 ms apart through a 4 s block: about 65 % of it on air.
  std::vector<UplinkBurst> out;
  for (std::uint64_t p = 300, k = 0; p + 1200 < 38400; ++k) {
    out.push_back(make_uplink_burst(p, 2 + k % 2, seed * 100 + k));
    p += (2 + k % 2) * 384 + 480;
  }
  return out;
}

struct Condition {
  const char* name;
  Layout layout;
  double snr_db;  // 0 with noise_free
  bool noise_free = false;
  double cfo_hz = 0.0;
  double timing = 0.0;  // channel samples
  bool iq_swap = false;
  double floor = 1.0;  // share of the payloads sent that must come back exactly
};

TEST(UplinkConditions, PayloadsRecoveredPerCondition) {
  // Floors: every payload from 14 dB up; below, what the decoder reaches today less a small margin.
  const Condition rows[] = {
      {"sparse, noise-free", Layout::sparse, 0, true},
      {"sparse 20 dB", Layout::sparse, 20},
      {"sparse 14 dB", Layout::sparse, 14},
      {"sparse 12 dB", Layout::sparse, 12, false, 0, 0, false, 0.95},
      {"sparse 10 dB", Layout::sparse, 10, false, 0, 0, false, 0.9},
      {"sparse 14 dB, CFO -300 Hz, timing +0.6, I/Q swapped", Layout::sparse, 14, false, -300, 0.6, true},
      {"busy, noise-free", Layout::busy, 0, true},
      {"busy 20 dB", Layout::busy, 20},
      {"busy 14 dB", Layout::busy, 14},
      {"busy 14 dB, CFO +250 Hz, timing -1.3, I/Q swapped", Layout::busy, 14, false, 250, -1.3, true},
  };
  for (const Condition& c : rows) {
    Tally all;
    for (std::uint64_t seed : {11u, 22u, 33u}) {
      const auto bursts = layout(c.layout, seed);
      UplinkScene scene;
      scene.samples = c.layout == Layout::sparse ? 76800 : 153600;
      scene.snr_db = c.snr_db;
      scene.noise_free = c.noise_free;
      scene.cfo_hz = c.cfo_hz;
      scene.timing_offset = c.timing;
      scene.iq_swap = c.iq_swap;
      scene.noise_seed = seed;
      all += count(decode_step(testing::render_uplink(bursts, scene)), bursts);
    }
    const double share = static_cast<double>(all.exact) / static_cast<double>(all.sent);
    std::printf("%-52s %3zu/%3zu exact (%.3f), %zu unsent\n", c.name, all.exact, all.sent, share, all.unsent);
    EXPECT_GE(share, c.floor) << c.name;
    EXPECT_EQ(all.unsent, 0u) << c.name;
  }
}

// Minutes of noise alone: nothing to decode, and nothing verified.
TEST(UplinkConditions, NoiseAloneGivesNoVerifiedRecord) {
  Tally all;
  std::size_t records = 0;
  for (std::uint64_t seed = 1; seed <= 45; ++seed) {  // 3 minutes
    UplinkScene scene;
    scene.samples = 153600;
    scene.snr_db = 10;
    scene.noise_seed = 5000 + seed;
    const auto out = decode_step(testing::render_uplink({}, scene));
    records += out.size();
    all += count(out, {});
  }
  EXPECT_EQ(all.unsent, 0u);
  EXPECT_EQ(records, 0u);
}

}  // namespace
}  // namespace orvek::tavel
