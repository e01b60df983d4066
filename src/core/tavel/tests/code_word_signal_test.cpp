// Code words as the air sends them: the later slot of a voice pair with a type-0 slot-type field and the next
// voice frame after it. The test-signal generator builds them; they pass every check, one or two wrong bits are
// repaired, and the burst decoder's code-word evidence settles them on the signal.

#include <gtest/gtest.h>

#include <random>

#include "core/tavel/codes/code.h"
#include "core/tavel/decode.h"
#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/test_support/generated_block.h"
#include "core/tavel/test_support/repair_fixtures.h"
#include "core/tavel/test_support/slot_signal.h"
#include "txgen/slots.h"

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;
using V = std::vector<std::uint64_t>;

// A downlink channel of chained voice frames: slot k (k >= 1) is the later slot of frame k - 1 and carries the
// head of frame k; its slot-type field counts (phase + k) mod 16.
std::vector<txgen::SentSlot> voice_chain(std::size_t n, std::uint8_t phase, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  txgen::SlotItem voice;
  voice.kind = txgen::SlotItem::Kind::voice;
  const std::vector<txgen::SlotItem> items{voice};
  return txgen::build_downlink(items, n, phase, rng);
}

bool later_with_voice_after(const std::vector<txgen::SentSlot>& s, std::size_t k) {
  const auto voice = [](const txgen::SentSlot& x) { return x.unit && x.unit->kind == txgen::UnitKind::voice; };
  return k >= 1 && k < s.size() && voice(s[k - 1]) && voice(s[k]);
}

Bits bits_of(const txgen::SentSlot& s) { return Bits(s.bits.begin(), s.bits.end()); }

// The code-word slots of a generated chain.
std::vector<Bits> code_word_slots(std::size_t n, std::uint64_t seed) {
  const auto slots = voice_chain(n, 0, seed);
  std::vector<Bits> out;
  for (std::size_t k = 0; k < slots.size(); ++k)
    if (later_with_voice_after(slots, k) && slots[k].slot_type == 0) out.push_back(bits_of(slots[k]));
  return out;
}

TEST(CodeWordsOnTheAir, VoiceLaterSlotsOfTypeZeroAreCodeWordsAndNoOthers) {
  for (const std::uint8_t phase : {0, 7}) {
    const auto slots = voice_chain(200, phase, 11 + phase);
    std::size_t code_words = 0, others = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (!later_with_voice_after(slots, k)) continue;
      const bool type0 = slots[k].slot_type == 0;
      EXPECT_EQ(is_code_word(bits_of(slots[k])), type0) << "phase " << int(phase) << " slot " << k;
      code_words += type0;
      others += !type0;
    }
    EXPECT_GE(code_words, 11u);
    EXPECT_GE(others, 180u);
  }
}

struct FlipCase {
  const char* name;
  std::vector<std::uint16_t> flips;
  V result;
  bool restored;  // the sent slot comes back
};

TEST(CodeWordsOnTheAir, OneOrTwoWrongBitsAreRepairedWithTheirCount) {
  const FlipCase cases[] = {
      {"first bit", {0}, V{0}, true},
      {"slot-type field", {180}, V{180}, true},
      {"last checked bit", {253}, V{253}, true},
      {"295", {295}, V{295}, true},
      {"297 is read as 295", {297}, V{295}, false},
      {"coded and short link", {3, 150}, V{3, 150}, true},
      {"two in the short link", {200, 251}, V{200, 251}, true},
      {"295 with another", {40, 295}, V{40, 295}, true},
      {"1 and 90 look like 97", {1, 90}, V{97}, false},
      {"uncoded speech bit unseen", {60}, V{}, false},
  };
  const auto sent_slots = code_word_slots(80, 5);
  ASSERT_GE(sent_slots.size(), 3u);
  for (const Bits& sent : sent_slots) {
    for (const FlipCase& c : cases) {
      Bits got = sent;
      for (auto p : c.flips) got[p] ^= 1;
      EXPECT_EQ(decode_code_word(got), c.result) << c.name;
      EXPECT_TRUE(is_code_word(got)) << c.name;
      EXPECT_EQ(got == sent, c.restored) << c.name;
    }
  }
}

// Every single error among the covered positions but 297, and exactly the pairs the pair map holds, restore a
// generated code word.
TEST(CodeWordsOnTheAir, EveryMappedPatternRestoresTheSentSlot) {
  const Bits sent = code_word_slots(40, 9).at(0);
  const auto& pos = code_word_positions();
  for (const auto p : pos) {
    Bits got = sent;
    got[p] ^= 1;
    const auto r = decode_code_word(got);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(got == sent, p != 297) << p;
  }
  std::size_t restored = 0;
  for (std::size_t a = 0; a < pos.size(); ++a) {
    for (std::size_t b = a + 1; b < pos.size(); ++b) {
      Bits got = sent;
      got[pos[a]] ^= 1;
      got[pos[b]] ^= 1;
      const auto r = decode_code_word(got);
      if (r && got == sent) {
        EXPECT_EQ(*r, (V{pos[a], pos[b]}));
        ++restored;
      }
    }
  }
  EXPECT_EQ(restored, 22911u);
}

TEST(CodeWordsOnTheAir, RandomSlotsAreNeitherCodeWordsNorRepaired) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 2000; ++trial) {
    Bits b(336);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() & 1);
    const Bits before = b;
    EXPECT_FALSE(is_code_word(b));
    EXPECT_EQ(decode_code_word(b), std::nullopt);
    EXPECT_EQ(b, before);
  }
}

// ---- the burst decoder's code-word evidence on the signal -----------------------------------------------------

constexpr std::size_t kLead = 40;

std::uint64_t position_of(std::size_t k) { return 2 * (kLead + 192 * k); }

// Symbols of three consecutive generated slots; the middle one is a code word or not.
struct Scene {
  std::vector<Bits> bits;
  std::vector<std::vector<std::uint8_t>> symbols;
};

Scene scene_around(bool code_word) {
  const auto slots = voice_chain(40, 0, 3);
  for (std::size_t k = 1; k + 1 < slots.size(); ++k) {
    if (!later_with_voice_after(slots, k) || (slots[k].slot_type == 0) != code_word) continue;
    Scene s;
    for (std::size_t j = k - 1; j <= k + 1; ++j) {
      s.bits.push_back(bits_of(slots[j]));
      s.symbols.push_back(testing::slot_symbols(s.bits.back()));
    }
    return s;
  }
  ADD_FAILURE() << "no such slot";
  return {};
}

// Turns 14 of the 24 sync symbols of a slot, each by one, two or three quadrants in turn, so that the slot's own
// rotation still matches best, with a score of 10.
void weaken_sync(std::vector<std::uint8_t>& symbols) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < symbols.size() && done < 14; ++i) {
    if (i % 64 >= 15 && i % 64 <= 22) {
      symbols[i] = static_cast<std::uint8_t>((symbols[i] + 1 + done % 3) & 3);
      ++done;
    }
  }
}

// Sends data bit `bit` (odd: the second bit of its symbol) wrong by flipping the symbol's second bit.
void send_wrong(std::vector<std::uint8_t>& symbols, std::size_t bit) {
  std::size_t m = bit / 2, i = 0;
  for (;; ++i) {
    if (i % 64 >= 15 && i % 64 <= 22) continue;
    if (m-- == 0) break;
  }
  symbols[i] ^= 1;  // Gray: 0 <-> 1 and 2 <-> 3 change the second bit only
}

struct EvidenceCase {
  const char* name;
  bool code_word;
  bool weak_sync;
  std::optional<std::size_t> wrong_bit;
  bool settled;        // the burst comes out usable with the sent bits
  bool code_ok;
  std::uint8_t corrected;
};

TEST(CodeWordEvidence, BurstDecoderSettlesCodeWordsAtAnySyncAndRepairsThemAtAGoodOne) {
  const EvidenceCase cases[] = {
      {"code word, weak sync", true, true, std::nullopt, true, true, 0},
      {"other voice slot, weak sync", false, true, std::nullopt, false, false, 0},
      {"code word one bit off, good sync", true, false, 201, true, true, 1},
      {"code word one bit off, weak sync", true, true, 201, false, false, 0},
      {"other voice slot one bit off, good sync", false, false, 201, false, false, 0},
  };
  for (const EvidenceCase& c : cases) {
    Scene s = scene_around(c.code_word);
    if (c.weak_sync) weaken_sync(s.symbols[1]);
    if (c.wrong_bit) send_wrong(s.symbols[1], *c.wrong_bit);
    const auto x = matched_filter(testing::modulate_slots(s.symbols, kLead));
    // The burst arrives usable but weak, with bits far from the sent ones.
    DecodedBurst b;
    b.position = position_of(1);
    set_burst_bits(b, testing::random_slot_bits(4));
    b.burst_class = kBurstUsable;
    b.midamble = 0.4f;
    std::vector<DecodedBurst> bursts{b};
    decode_burst(8, x, bursts);  // the timing search, link pairing and demotion only
    const DecodedBurst& r = bursts[0];
    EXPECT_EQ(r.code_ok, c.code_ok) << c.name;
    EXPECT_EQ(r.corrected, c.corrected) << c.name;
    EXPECT_EQ(r.midamble < 0.75f, c.weak_sync) << c.name;
    if (c.settled) {
      EXPECT_EQ(r.burst_class, kBurstUsable) << c.name;
      EXPECT_EQ(r.bits, s.bits[1]) << c.name;
    } else if (c.weak_sync) {
      // Nothing qualified: the weak burst keeps its bits and is demoted.
      EXPECT_EQ(r.bits, testing::random_slot_bits(4)) << c.name;
      EXPECT_EQ(r.burst_class, kBurstUnusable) << c.name;
    } else {
      // The slot-type pattern takes it as demodulated, the wrong bit included.
      Bits want = s.bits[1];
      want[*c.wrong_bit] ^= 1;
      EXPECT_EQ(r.bits, want) << c.name;
    }
  }
}

// A generated voice channel through the whole plain chain: every code word sent comes back as one, and nothing
// else is taken for one.
TEST(CodeWordEvidence, VoiceChannelCodeWordsComeBackFlagged) {
  using K = txgen::SlotItem::Kind;
  for (const std::optional<double> snr : {std::optional<double>{}, std::optional<double>{14.0}}) {
    const auto g = testing::generate_downlink_block(snr, {}, {testing::slot_item(K::voice)}, 17);
    const auto bursts = decode_span(g->samples);
    std::size_t sent_code_words = 0, flagged = 0;
    for (const auto& [pos, s] : g->sent) sent_code_words += is_code_word(s->slot.bits);
    for (const auto& b : bursts) {
      const auto it = g->sent.find(b.position);
      if (!b.code_ok) continue;
      ASSERT_NE(it, g->sent.end());
      EXPECT_TRUE(is_code_word(it->second->slot.bits)) << b.position;
      ++flagged;
      // The checks vouch for the covered positions.
      for (const auto p : code_word_positions()) EXPECT_EQ(b.bits[p], it->second->slot.bits[p]) << b.position;
    }
    std::printf("%s: %zu code words sent, %zu flagged\n", snr ? "14 dB" : "clean", sent_code_words, flagged);
    EXPECT_GE(sent_code_words, 5u);
    EXPECT_EQ(flagged, sent_code_words);
  }
}

}  // namespace
}  // namespace orvek::tavel
