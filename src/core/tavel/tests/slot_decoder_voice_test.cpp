// The slot decoder's voice-frame rescue (rescue mode 2), with receivers answering from tables.

#include <gtest/gtest.h>

#include <map>

#include "core/tavel/slots/slot_decoder.h"
#include "core/tavel/codes/voice_frame.h"
#include "core/tavel/test_support/repair_fixtures.h"

namespace orvek::tavel {
namespace {

using namespace testing;

// Raw bits of two slots carrying one voice frame, with `errors` sent bits flipped in the later slot's part.
struct VoicePair {
  std::vector<std::uint8_t> earlier, later;
};

// Draws everything from one seeded generator, so a seed fixes the pair and changing the order of
// the draws changes every bit after that point. Both slots are filled with noise before the frame
// is placed, which leaves random bits around it. The scrambling comes last; as it is an XOR, each
// flipped bit stays a single error at the same position.
VoicePair voice_pair(unsigned seed, std::size_t errors = 0) {
  std::mt19937 rng(seed);
  std::array<std::uint8_t, voice_uncoded_bits> uncoded{};
  std::array<std::uint8_t, voice_payload_bits> payload{};
  for (auto& b : uncoded) b = static_cast<std::uint8_t>(rng() & 1);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng() & 1);
  std::array<std::uint8_t, voice_slot_bits> e{}, l{};
  for (auto& b : e) b = static_cast<std::uint8_t>(rng() & 1);
  for (auto& b : l) b = static_cast<std::uint8_t>(rng() & 1);
  place_voice_frame(encode_voice_frame(uncoded, payload), e, l);
  const auto& table = voice_puncture_table();
  std::size_t done = 0;
  // Frame positions below 82 lie in the earlier slot's tail and the others start the later slot,
  // so position 90 is l[8]. Unsent bits are skipped because flipping them would change nothing on
  // air, and the stride of three steps keeps the errors apart.
  for (std::size_t step = 40; step < voice_steps && done < errors; step += 3)
    if (table[step].first_sent && table[step].first >= 82) {
      l[table[step].first - 82] ^= 1;
      ++done;
    }
  const auto joined = joined_pn9_sequence();
  VoicePair p{std::vector<std::uint8_t>(336), std::vector<std::uint8_t>(336)};
  for (std::size_t k = 0; k < 336; ++k) {
    p.earlier[k] = e[k] ^ joined[k];
    p.later[k] = l[k] ^ joined[k];
  }
  return p;
}

// The equaliser answers from a table and the MLSE receiver gives nothing, so each rescued burst
// owes its bits to the table or to what it already held. The receiver captures this object's
// address, so a Span has to be used where it was built.
struct Span : SlotDecoderInputs {
  std::map<std::uint64_t, SlotCandidate> eq;  // by start symbol, at timing offset 0
  SlotReceivers rx{[this](std::span<const Sample>, std::uint64_t, std::uint64_t start,
                          float t) -> std::optional<SlotCandidate> {
                     const auto it = eq.find(start);
                     // 1.0 is the timing that add() gives each burst, so a call at another timing
                     // finds nothing.
                     if (t != 1.0f || it == eq.end()) return std::nullopt;
                     return it->second;
                   },
                   [](std::span<const Sample>, std::uint64_t, std::uint64_t, float, MlseSetting) {
                     return std::optional<SlotCandidate>{};
                   }};
  bool extended = false;

  // Full sync scores: no timing re-search.
  void add(DecodedBurst b, bool is_linked) { SlotDecoderInputs::add(std::move(b), 1.0f, is_linked, 24); }
  // The returned candidate lists are dropped; the tests read the outcome from the bursts.
  void run() {
    SlotDecodeArgs a = args(rx);
    a.options.rescue = SlotRescue::voice_frames;
    a.options.extended = extended;
    decode_slot(a);
  }
};

TEST(VoiceRescue, PairsWithinThreeUnitsOfOneSlotAndAcceptsAtMostSixErrors) {
  struct Case {
    std::uint64_t spacing;
    std::size_t errors;
    bool rescued;
  };
  // Spacings of 381 and 387 are the outermost that pair and 380 and 388 the first that do not;
  // likewise six bit errors pass and seven fail.
  const Case cases[] = {{384, 0, true}, {381, 0, true}, {387, 0, true}, {380, 0, false},
                        {388, 0, false}, {384, 6, true}, {384, 7, false}};
  for (const Case& c : cases) {
    const VoicePair v = voice_pair(3, c.errors);
    Span s;
    // Being linked settles this burst, so the span is decoded in full instead of being probed.
    s.add(make_burst(0, v.earlier, kBurstUsable), true);
    s.add(make_burst(c.spacing, random_slot_bits(4), kBurstUnusable), false);
    // 15 matches are below the 18 that other tiers ask for. The voice frame itself vouches for the
    // candidate, and its score becomes the midamble value 15 / 24 = 0.625.
    s.eq[c.spacing / 2] = make_candidate(v.later, 15);
    s.run();
    const DecodedBurst& b = s.bursts[1];
    EXPECT_EQ(b.burst_class == kBurstUsable, c.rescued) << c.spacing << " " << c.errors;
    if (c.rescued) {
      EXPECT_EQ(b.bits, v.later);
      EXPECT_FLOAT_EQ(b.midamble, 15.0f / 24.0f);
    }
  }
}

// The later burst already holds the right bits and is merely classed unusable. Its low midamble
// score and unset equalized flag must survive, which shows that the candidate with 20 matches was
// not copied over it.
TEST(VoiceRescue, OwnBitsThatCompleteTheFrameOnlyChangeTheClass) {
  const VoicePair v = voice_pair(5);
  Span s;
  s.add(make_burst(0, v.earlier, kBurstUsable), true);
  s.add(make_burst(384, v.later, kBurstUnusable, 0.3f), false);
  s.eq[192] = make_candidate(random_slot_bits(6), 20);
  s.run();
  const DecodedBurst& b = s.bursts[1];
  EXPECT_EQ(b.burst_class, kBurstUsable);
  EXPECT_EQ(b.bits, v.later);
  EXPECT_FLOAT_EQ(b.midamble, 0.3f);
  EXPECT_FALSE(b.equalized);
}

TEST(VoiceRescue, TheEarlierSlotsTailIsRewrittenFromItsCandidate) {
  const VoicePair v = voice_pair(7);
  Span s;
  auto damaged = v.earlier;
  // Flips 16 bits, from 254 to 299 in steps of three, far more than the six errors a frame may
  // have. The bits before 254 stay intact, so putting back the tail restores the whole slot.
  for (std::size_t k = 254; k < 300; k += 3) damaged[k] ^= 1;
  s.add(make_burst(0, damaged, kBurstUnusable), false);
  s.add(make_burst(384, v.later, kBurstUnusable), false);
  s.eq[0] = make_candidate(v.earlier, 18);  // passes the probe of a span with nothing settled
  // The later burst's own bits are the correct half of the frame; this random candidate is a
  // decoy.
  s.eq[192] = make_candidate(random_slot_bits(8), 12);
  s.run();
  EXPECT_EQ(s.bursts[0].bits, v.earlier);
  EXPECT_EQ(s.bursts[0].burst_class, kBurstUsable);
  EXPECT_EQ(s.bursts[1].burst_class, kBurstUsable);
}

TEST(VoiceRescue, MarkedCandidatesOnlyInTheExtendedRetry) {
  for (const bool extended : {false, true}) {
    const VoicePair v = voice_pair(9);
    auto marked = v.later;
    // The frame is still complete, so a refusal can come from the marker alone. The normal run
    // leaves the burst unusable, while the extended one takes the candidate with its marker bits
    // and saves the old state in the snapshot.
    put_field(marked, slot_marker_pattern);  // outside the voice frame
    Span s;
    s.extended = extended;
    s.add(make_burst(0, v.earlier, kBurstUsable), true);
    s.add(make_burst(384, random_slot_bits(10), kBurstUnusable), false);
    s.eq[192] = make_candidate(marked, 14);
    s.run();
    const DecodedBurst& b = s.bursts[1];
    EXPECT_EQ(b.burst_class == kBurstUsable, extended);
    if (extended) {
      EXPECT_EQ(b.bits, marked);
      ASSERT_TRUE(b.snapshot);  // the retry keeps what the burst was
      EXPECT_EQ(b.snapshot->burst_class, kBurstUnusable);
    }
  }
}

}  // namespace
}  // namespace orvek::tavel
