/*
 * Drives decode_slot with scripted receivers and checks which candidate it picks for each
 * unsettled burst, how it rewrites the bursts and which receiver calls it makes. A test adds
 * bursts to a Span, fills the fake receivers' tables and calls run(), which changes the bursts in
 * place and returns one candidate list per burst, or nothing when there was no work or the probe
 * failed. Burst positions count bits and receiver starts count symbols, so a burst at 384 is
 * looked up under 192. Many tests begin with a settled burst, because a span without one is merely
 * probed.
 */
#include "core/tavel/slots/slot_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/tavel/codes/code.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/test_support/repair_fixtures.h"

namespace orvek::tavel {
namespace {

using namespace testing;

// Receivers that answer from tables keyed by start symbol (and timing or setting) and log every call.
struct FakeReceivers {
  // The timing is part of the key and is compared exactly. A burst with timing 1 is also tried at
  // -1 and 3, so a test can give each of these its own answer.
  std::map<std::pair<std::uint64_t, float>, SlotCandidate> eq;
  // There is no timing in this key, so an entry answers at whatever timing the decoder asks for.
  std::map<std::pair<std::uint64_t, MlseSetting>, SlotCandidate> mlse;
  std::vector<std::tuple<char, std::uint64_t, float>> calls;  // 'e' or 'A'/'B', start, timing
  // Both lambdas hold a pointer to this object, so the result must not be used after it is gone or
  // has been moved. Span::run() asks for a new pair on each run.
  SlotReceivers rx() {
    return {[this](std::span<const Sample>, std::uint64_t, std::uint64_t start,
                   float t) -> std::optional<SlotCandidate> {
              // The call is logged before the lookup, so attempts that find no entry are counted
              // too.
              calls.emplace_back('e', start, t);
              const auto it = eq.find({start, t});
              if (it == eq.end()) return std::nullopt;
              return it->second;
            },
            [this](std::span<const Sample>, std::uint64_t, std::uint64_t start, float t,
                   MlseSetting s) -> std::optional<SlotCandidate> {
              calls.emplace_back(s == MlseSetting::a ? 'A' : 'B', start, t);
              const auto it = mlse.find({start, s});
              if (it == mlse.end()) return std::nullopt;
              return it->second;
            }};
  }
  std::size_t count(char kind) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(calls, [&](const auto& c) { return std::get<0>(c) == kind; }));
  }
};

struct Span : SlotDecoderInputs {
  FakeReceivers fake;
  SlotReceivers rx;
  MlsePolicy policy = MlsePolicy::b_when_a_fails;
  SlotRescue mode = SlotRescue::link_blocks;
  bool extended = false;
  std::vector<std::uint8_t> unconfirmed;  // per burst, or empty

  // A sync score of 20 out of 24 leaves the search at neighbouring timings on; the decoder then
  // tries offsets 0, -2 and +2. Passing nullopt as the timing means that the burst gets no
  // candidates at all.
  std::size_t add(DecodedBurst b, std::optional<float> t = 1.0f) {
    return SlotDecoderInputs::add(std::move(b), t, false, 20);
  }
  // The options are copied in at this point, so policy, mode, extended and unconfirmed must be set
  // before the call.
  std::vector<CandidateList> run() {
    rx = fake.rx();
    SlotDecodeArgs a = args(rx);
    a.options.mlse = policy;
    a.options.rescue = mode;
    a.options.extended = extended;
    a.unconfirmed_pattern = unconfirmed;
    return decode_slot(a);
  }
};

// Usable with a valid code word, which the decoder takes as settled. The seed follows from the
// position, so the same position gives the same bits in every test.
DecodedBurst settled_burst(std::uint64_t pos) {
  DecodedBurst b = make_burst(pos, random_slot_bits(static_cast<unsigned>(pos) + 1), kBurstUsable);
  b.code_ok = true;
  return b;
}
DecodedBurst unsettled_burst(std::uint64_t pos) {
  return make_burst(pos, random_slot_bits(static_cast<unsigned>(pos) + 2), kBurstUnusable);
}

// Finds a bit that no check looks at. Flipping it in the zero word gives a second valid code word,
// which lets a test see which of two code words was taken. ADD_FAILURE does not stop the test, so
// the caller asserts the result with is_code_word.
std::uint16_t zero_column_position() {
  const auto& used = code_word_positions();
  for (std::uint16_t p = 0; p < code_word_bits; ++p)
    if (std::ranges::find(used, p) == used.end()) return p;
  ADD_FAILURE() << "every column is used";
  return 0;
}

// Flips a run of `differences` bits starting at `from`. Two calls with the same count and
// different starts are equally far from the reference but have different bits: (3) flips bits 0 to
// 2 and (3, 50) flips 50 to 52.
std::vector<std::uint8_t> reference_with(std::size_t differences, std::size_t from = 0) {
  std::vector<std::uint8_t> b(336, 0);
  const auto& ref = reference_bursts()[0];
  std::copy(ref.begin(), ref.end(), b.begin());
  for (std::size_t k = from; k < from + differences; ++k) b[k] ^= 1;  // outside the type field
  return b;
}

TEST(DecodeSlot, NothingToDoGivesAnEmptyResultAndNoReceiverRuns) {
  Span none;
  EXPECT_TRUE(none.run().empty());
  Span all;
  all.add(settled_burst(0));
  all.add(make_burst(384, random_slot_bits(3), kBurstIdle));
  all.add(unsettled_burst(768));
  // An unusable burst that is already linked counts as settled, just like the code word and the
  // idle burst before it, so nothing is left to do.
  all.linked[2] = 1;
  const auto before = all.bursts;
  EXPECT_TRUE(all.run().empty());
  EXPECT_TRUE(all.fake.calls.empty());
  EXPECT_EQ(all.bursts[2].bits, before[2].bits);
}

TEST(DecodeSlot, ASpanWithNothingSettledIsProbedEverySeventhBurst) {
  Span s;
  for (std::uint64_t k = 0; k < 8; ++k) s.add(unsettled_burst(384 * k));
  // Burst 3 would decode, but only 0 and 7 are probed; the probe uses setting A even with no MLSE.
  s.fake.eq[{3 * 192, 1.0f}] = make_candidate(std::vector<std::uint8_t>(336, 0), 24);
  s.policy = MlsePolicy::none;
  EXPECT_TRUE(s.run().empty());
  // The whole log is compared, so order matters and extra calls fail the test. A probe uses the
  // burst's own timing alone, and when both probes fail the span is given up.
  const std::vector<std::tuple<char, std::uint64_t, float>> want{
      {'e', 0, 1.0f}, {'A', 0, 1.0f}, {'e', 7 * 192, 1.0f}, {'A', 7 * 192, 1.0f}};
  EXPECT_EQ(s.fake.calls, want);
  EXPECT_EQ(s.bursts[3].burst_class, kBurstUnusable);
}

// A setting runs at most once per burst, while the equaliser runs once per timing offset. B
// follows a failed A under b_when_a_fails, and runs regardless under a_and_b.
TEST(DecodeSlot, MlsePolicyChoosesTheSettings) {
  struct Case {
    MlsePolicy policy;
    bool a_gives;
    std::size_t a_calls, b_calls;
  };
  const Case cases[] = {{MlsePolicy::none, true, 0, 0},
                        {MlsePolicy::a_only, false, 1, 0},
                        {MlsePolicy::b_when_a_fails, true, 1, 0},
                        {MlsePolicy::b_when_a_fails, false, 1, 1},
                        {MlsePolicy::a_and_b, true, 1, 1}};
  for (const Case& c : cases) {
    Span s;
    // Without a settled burst the span would be probed, and the probe's use of setting A would
    // upset the counts below.
    s.add(settled_burst(0), std::nullopt);  // settled and without timing: no candidates
    s.add(unsettled_burst(384));
    s.policy = c.policy;
    if (c.a_gives) s.fake.mlse[{192, MlseSetting::a}] = make_candidate(random_slot_bits(9), 10);
    const auto out = s.run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(s.fake.count('A'), c.a_calls) << to_string(c.policy);
    EXPECT_EQ(s.fake.count('B'), c.b_calls) << to_string(c.policy);
    EXPECT_EQ(s.fake.count('e'), 3u);  // offsets 0, -2, +2 for burst 1 only
    EXPECT_TRUE(out[0].empty());
  }
}

// Each case offers candidates to one unsettled burst and names the bits that should win. Within a
// tier the MLSE candidates are looked at first, so a code word with sync 20 from there beats
// another with 24 from the equaliser. The reference tier accepts up to 40 differing bits even at
// sync 5, whereas the corrected and pattern tiers need 18 matches.
TEST(DecodeSlot, TiersPreferCodeWordsThenCorrectedThenReferenceThenPattern) {
  const std::vector<std::uint8_t> zeros(336, 0);
  // A second code word that differs from zeros in one unchecked bit, so the result tells which of
  // the two was chosen.
  auto other_word = zeros;
  other_word[zero_column_position()] = 1;
  ASSERT_TRUE(is_code_word(other_word));
  auto one_off = zeros;
  one_off[code_word_positions()[5]] ^= 1;
  ASSERT_FALSE(is_code_word(one_off));
  auto pattern = random_slot_bits(77);
  put_field(pattern, *txgen::slot_type_field(3));

  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> eq, mlse;  // bits, sync
    std::vector<std::uint8_t> want;  // empty: unchanged
    bool code_ok;
  };
  const std::vector<Case> cases{
      {"code word in mlse beats code word in eq", {{other_word, 24}}, {{zeros, 20}}, zeros, true},
      {"code word beats an earlier corrected one", {{one_off, 24}, {zeros, 10}}, {}, zeros, true},
      {"corrected needs sync", {{one_off, 17}}, {}, {}, false},
      {"corrected", {{one_off, 18}}, {}, zeros, true},
      {"reference at 40", {{reference_with(40), 5}}, {}, reference_with(40), false},
      {"reference at 41 fails", {{reference_with(41), 5}}, {}, {}, false},
      {"equal distance: mlse first",
       {{reference_with(3), 5}},
       {{reference_with(3, 50), 6}},
       reference_with(3, 50),
       false},
      {"pattern needs sync", {{pattern, 17}}, {}, {}, false},
      {"pattern", {{pattern, 18}}, {}, pattern, false},
  };
  for (const Case& c : cases) {
    Span s;
    s.add(settled_burst(0), std::nullopt);
    const std::size_t t = s.add(unsettled_burst(384));
    // The burst's timing of 1 with offsets 0, -2 and +2, in the order in which the equaliser
    // candidates are listed.
    const float offs[] = {1.0f, -1.0f, 3.0f};
    for (std::size_t k = 0; k < c.eq.size(); ++k)
      s.fake.eq[{192, offs[k]}] = make_candidate(c.eq[k].first, c.eq[k].second);
    for (std::size_t k = 0; k < c.mlse.size(); ++k)
      s.fake.mlse[{192, k == 0 ? MlseSetting::a : MlseSetting::b}] = make_candidate(c.mlse[k].first, c.mlse[k].second);
    const auto before = s.bursts[t];
    s.run();
    const DecodedBurst& b = s.bursts[t];
    if (c.want.empty()) {
      EXPECT_EQ(b.bits, before.bits) << c.name;
      continue;
    }
    EXPECT_EQ(b.bits, c.want) << c.name;
    EXPECT_EQ(b.code_ok, c.code_ok) << c.name;
    EXPECT_EQ(b.burst_class, kBurstUsable) << c.name;
    EXPECT_TRUE(b.equalized) << c.name;
  }
}

// The candidate is a copy of the reference with the marker written into it. Sync is full, so a low
// count cannot be the reason for the refusal.
TEST(DecodeSlot, MarkerFieldBarsReferenceTier) {
  auto marked = reference_with(0);
  put_field(marked, slot_marker_pattern);
  Span s;
  s.add(settled_burst(0), std::nullopt);
  s.add(unsettled_burst(384));
  s.fake.eq[{192, 1.0f}] = make_candidate(marked, 24);
  const auto before = s.bursts[1].bits;
  s.run();
  EXPECT_EQ(s.bursts[1].bits, before);
}

// Two slots sharing link block `data`: the earlier one settled by a known slot pattern, the later one unsettled.
struct LinkSpan : Span {
  // The block's first 82 bits fill bits 254 to 335 of `first`, and the rest open `second` at bit
  // 0. The later burst is added with unrelated random bits, so `second` must reach the decoder
  // through a stored or receiver candidate.
  std::vector<std::uint8_t> first, second;
  explicit LinkSpan(const LinkData& data, std::uint64_t spacing = 384, bool first_code_ok = false) {
    const LinkBits air = link_air_bits(encode_link_block(data));
    first = random_slot_bits(1);
    put_field(first, *txgen::slot_type_field(1));
    second = random_slot_bits(2);
    std::copy(air.begin(), air.begin() + 82, first.begin() + 254);
    std::copy(air.begin() + 82, air.end(), second.begin());
    DecodedBurst a = make_burst(0, first, kBurstUsable);
    a.code_ok = first_code_ok;
    add(std::move(a));
    add(unsettled_burst(spacing));
  }
};

LinkData some_data() {
  LinkData d{};
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(11 * k + 5);
  return d;
}

// The block is split over two bursts and takes its errors from both. Bit 260 is block bit 6, in
// byte 0; bits 10 and 100 of the later slot are block bits 92 and 182, in bytes 11 and 22. That
// makes the three corrections expected below.
TEST(DecodeSlot, LinkBlockRescueRewritesBothSlots) {
  LinkSpan s(some_data());
  auto damaged_first = s.first;
  damaged_first[260] ^= 1;  // the earlier burst's own tail is one byte off
  s.bursts[0].bits = damaged_first;
  auto damaged_second = s.second;
  damaged_second[10] ^= 1;
  damaged_second[100] ^= 1;  // two more byte errors
  // The stored candidate completes the block, not the random one from the equaliser, so the
  // midamble score becomes its 19 out of 24.
  s.stored[1].push_back({damaged_second, 19, {0, 0, 1}, 0});
  s.fake.eq[{192, 1.0f}] = make_candidate(random_slot_bits(50), 20);
  const auto out = s.run();
  const DecodedBurst& b = s.bursts[1];
  EXPECT_EQ(b.burst_class, kBurstUsable);
  EXPECT_TRUE(std::equal(s.second.begin(), s.second.begin() + 254, b.bits.begin()));
  EXPECT_EQ(b.corrected, 3);
  EXPECT_FLOAT_EQ(b.midamble, 19.0f / 24.0f);
  EXPECT_EQ(s.bursts[0].bits, s.first);  // tail rewritten from the corrected block
  EXPECT_EQ(s.bursts[0].head_bits.size(), 256u);
  ASSERT_EQ(out.size(), 2u);
}

// The link rescue needs a spacing of exactly one slot, unlike the voice rescue with its small
// tolerance. A block of 0xC0 followed by zeros is refused although its bits fit. If the earlier
// slot is a code word it still helps its neighbour, but its own bits are left alone, flipped tail
// bit included.
TEST(DecodeSlot, LinkBlockRescueEdgeCases) {
  struct Case {
    const char* name;
    LinkData data;
    std::uint64_t spacing;
    bool first_code_ok;
    bool rescued;
  };
  LinkData filler{};
  filler[0] = 0xC0;
  const Case cases[] = {
      {"one slot apart", some_data(), 384, false, true},
      {"383 apart", some_data(), 383, false, false},
      {"385 apart", some_data(), 385, false, false},
      {"filler block", filler, 384, false, false},
      {"code word first slot keeps its bits", some_data(), 384, true, true},
  };
  for (const Case& c : cases) {
    LinkSpan s(c.data, c.spacing, c.first_code_ok);
    auto tail_off = s.first;
    tail_off[300] ^= 1;
    s.bursts[0].bits = tail_off;
    // The key is the start symbol, half the position rounded down: 383 gives 191 and 385 gives
    // 192.
    s.fake.eq[{c.spacing / 2, 1.0f}] = make_candidate(s.second, 20);
    s.run();
    EXPECT_EQ(s.bursts[1].burst_class == kBurstUsable, c.rescued) << c.name;
    if (c.first_code_ok) {
      EXPECT_EQ(s.bursts[0].bits, tail_off) << c.name;
    }
  }
}

TEST(DecodeSlot, APatternOnlyAnOffTimingShowedGivesWayToTheLinkBlock) {
  for (const bool unconfirmed : {true, false}) {
    LinkSpan s(some_data());
    auto misread = s.second;
    put_field(misread, *txgen::slot_type_field(6));
    // The true bits must show no known pattern themselves, or the later check could not tell
    // whether the misread pattern has gone.
    ASSERT_FALSE(slot_pattern_known(s.second));
    s.bursts[1] = make_burst(384, misread, kBurstUsable);
    // One flag per burst. Setting the second one reopens a burst that its pattern would otherwise
    // settle.
    s.unconfirmed = {0, static_cast<std::uint8_t>(unconfirmed)};
    s.fake.eq[{192, 1.0f}] = make_candidate(s.second, 24);
    const auto out = s.run();
    const DecodedBurst& b = s.bursts[1];
    EXPECT_EQ(b.burst_class, kBurstUsable) << unconfirmed;
    if (unconfirmed) {
      EXPECT_TRUE(std::equal(s.second.begin(), s.second.begin() + 254, b.bits.begin()));
      EXPECT_FALSE(slot_pattern_known(b.bits));
      EXPECT_EQ(out.size(), 2u);
    } else {
      // Every burst settled: the receivers are not run and the pattern stands.
      EXPECT_EQ(b.bits, misread);
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(s.fake.calls.empty());
    }
  }
}

TEST(DecodeSlot, UnmatchedBurstWithIdleCandidateBecomesIdle) {
  Span s;
  s.add(settled_burst(0), std::nullopt);
  s.add(unsettled_burst(384));
  const auto idle = idle_symbols_with(5);
  // The candidate fits none of the tiers, so its symbols are what turns the burst idle. It is the
  // one answer any receiver gives, and it still appears in the returned list.
  s.fake.mlse[{192, MlseSetting::a}] = make_candidate(symbols_to_bits(idle), 19, idle);
  const auto out = s.run();
  EXPECT_EQ(s.bursts[1].burst_class, kBurstIdle);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].size(), 1u);
}

}  // namespace
}  // namespace orvek::tavel
