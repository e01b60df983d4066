/*
 * Runs the uplink decoder on rendered bursts and checks that what was sent can be recovered from
 * the records it returns. Blocks without bursts must give nothing, and repeated runs must agree.
 * The parameterised test renders three bursts per seed under one signal condition, decodes the
 * outer word and the links of each, and also counts confident records that match no sent slot.
 * Records are matched to slots by sample position, with slots 384 samples apart.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/decode.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/scramble.h"
#include "core/tavel/test_support/uplink_signal.h"

namespace orvek::tavel {
namespace {

using testing::make_uplink_burst;
using testing::render_uplink;
using testing::UplinkBurst;
using testing::UplinkScene;

TEST(DecodeStep, BlocksWithoutBursts) {
  // At 383 samples the block is one short of a single slot, so even a strong constant signal gives
  // no record.
  EXPECT_TRUE(decode_step(std::vector<Sample>(383, Sample(0.5f, 0.1f))).empty());
  EXPECT_TRUE(decode_step(std::vector<Sample>(38400)).empty());
  UplinkScene scene;
  scene.samples = 38400;
  EXPECT_TRUE(decode_step(render_uplink({}, scene)).empty());  // noise floor only
}

TEST(DecodeStep, SameBlockSameResult) {
  UplinkScene scene;
  scene.samples = 30000;
  scene.snr_db = 18;
  const auto x = render_uplink({make_uplink_burst(2500, 3, 77)}, scene);
  const auto a = decode_step(x);
  const auto b = decode_step(x);
  // Without this check two empty results would pass as equal.
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].position, b[i].position);
    EXPECT_EQ(a[i].bits, b[i].bits);
    EXPECT_EQ(a[i].midamble, b[i].midamble);
    EXPECT_EQ(a[i].burst_class, b[i].burst_class);
    if (i > 0) {
      EXPECT_LE(a[i - 1].position, a[i].position);
    }
  }
}

// Accepts a record up to three samples to either side and returns the first one in list order, or
// null. Positions are unsigned, so the smaller is taken from the larger to avoid wrapping. The
// pointer refers into the given list and must not outlive it.
const DecodedBurst* record_at(const std::vector<DecodedBurst>& out, std::uint64_t position) {
  for (const auto& r : out)
    if ((r.position > position ? r.position - position : position - r.position) <= 3) return &r;
  return nullptr;
}

// The burst's outer word and every link block it carries decode from the returned records to what was sent.
bool resolved(const std::vector<DecodedBurst>& out, const UplinkBurst& b) {
  // The outer word is read from the first slot alone, and the length is checked before its bits
  // are descrambled.
  const DecodedBurst* first = record_at(out, b.position);
  if (!first || first->bits.size() < 336) return false;
  const auto word = datalink::outer_decode(descramble_uplink_bits(first->bits), testing::uplink_identifier());
  if (!word || word->word != b.word) return false;
  // Link k spans slots k and k + 1, so neighbouring links share a slot and n links need n + 1
  // records. One missing record makes the burst count as unresolved.
  for (std::size_t k = 0; k < b.links.size(); ++k) {
    const DecodedBurst* x = record_at(out, b.position + 384 * k);
    const DecodedBurst* y = record_at(out, b.position + 384 * (k + 1));
    if (!x || !y) return false;
    const auto link = decode_link_payload({x->bits, x->position}, {y->bits, y->position});
    if (!link || link->data != b.links[k]) return false;
  }
  return true;
}

std::vector<UplinkBurst> scene_bursts(std::uint64_t seed) {
  // Three bursts of different lengths, each in a stretch of its own.
  return {make_uplink_burst(2000, 2, seed), make_uplink_burst(6100, 4, seed + 1),
          make_uplink_burst(11050, 3, seed + 2)};
}

struct Condition {
  const char* name;
  double snr_db;
  double cfo_hz;
  double timing;
  bool iq_swap;
  const char* variant;
  double floor;  // fraction of bursts resolved, at least
};

class DecodeStepSignals : public ::testing::TestWithParam<Condition> {};

TEST_P(DecodeStepSignals, EveryBurstFoundAndResolved) {
  const Condition& c = GetParam();
  std::size_t total = 0, good = 0, ghosts = 0;
  // The seeds lie far enough apart that the bursts, which use seed to seed + 2, do not repeat
  // between the two scenes.
  for (std::uint64_t seed : {100u, 200u}) {
    const auto bursts = scene_bursts(seed);
    UplinkScene scene;
    scene.samples = 57600;
    scene.snr_db = c.snr_db;
    scene.cfo_hz = c.cfo_hz;
    scene.timing_offset = c.timing;
    scene.iq_swap = c.iq_swap;
    scene.variant = c.variant;
    scene.noise_seed = seed;
    const auto sig = render_uplink(bursts, scene);
    const auto out = decode_step(sig);
    for (const auto& b : bursts) {
      ++total;
      good += resolved(out, b);
    }
    // A ghost is a usable record with a midamble of at least 0.75 that lies more than three
    // samples from every sent slot. The negated comparison also skips a midamble that is not a
    // number.
    for (const auto& r : out) {
      // The regular decoder may keep a noise slot it could not settle; it says so with its class.
      if (!(r.midamble >= 0.75f) || r.burst_class != kBurstUsable) continue;
      bool sent = false;
      for (const auto& b : bursts)
        for (std::size_t k = 0; k < b.bits.size(); ++k)
          sent |= (r.position > b.position + 384 * k ? r.position - b.position - 384 * k
                                                     : b.position + 384 * k - r.position) <= 3;
      ghosts += !sent;
    }
  }
  // Two scenes of three bursts make six in total, so a floor of 1.0 demands that all six resolve.
  EXPECT_GE(static_cast<double>(good), c.floor * static_cast<double>(total)) << c.name;
  EXPECT_EQ(ghosts, 0u) << c.name;
}

// The first eight cases change only the variant at 40 dB. The next ones lower the signal-to-noise
// ratio or add a single frequency, timing or swap error, and the last combines them.
INSTANTIATE_TEST_SUITE_P(
    Conditions, DecodeStepSignals,
    ::testing::Values(Condition{"clean", 40, 0, 0, false, "id", 1.0}, Condition{"inv2", 40, 0, 0, false, "inv2", 1.0},
                      Condition{"rot1", 40, 0, 0, false, "rot1", 1.0}, Condition{"rot3", 40, 0, 0, false, "rot3", 1.0},
                      Condition{"rot2", 40, 0, 0, false, "rot2", 1.0}, Condition{"inv0", 40, 0, 0, false, "inv0", 1.0},
                      Condition{"inv1", 40, 0, 0, false, "inv1", 1.0}, Condition{"inv3", 40, 0, 0, false, "inv3", 1.0},
                      Condition{"snr20", 20, 0, 0, false, "id", 1.0}, Condition{"snr16", 16, 0, 0, false, "id", 1.0},
                      Condition{"cfo200", 30, 200, 0, false, "id", 1.0},
                      Condition{"cfo-350", 30, -350, 0, false, "id", 1.0},
                      Condition{"timing0.37", 30, 0, 0.37, false, "id", 1.0},
                      Condition{"timing-1.6", 30, 0, -1.6, false, "id", 1.0},
                      Condition{"iqswap", 30, 0, 0, true, "id", 1.0},
                      Condition{"combined", 20, 120, 0.6, true, "rot1", 1.0}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, and they must stay
      // unique after the replacement: timing-1.6 becomes timing_1_6. The cast matters because
      // std::isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace orvek::tavel
