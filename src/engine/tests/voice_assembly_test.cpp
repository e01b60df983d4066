/*
 * Builds voice frames, cuts them into two slots as a receiver would see them and checks what
 * assemble_voice() makes of the sequence: a frame or a missing one for the speech decoder, and a
 * verdict per burst. voice_pair() encodes and scrambles the halves, slot() adds a position and a
 * burst class, and run() records the outcome. Positions grow by 384 from one slot to the next. The
 * VoiceAssembly carries held halves and the last fed position from call to call, so the order of
 * bursts and calls decides the results.
 */
#include "engine/voice_assembly.h"

#include <gtest/gtest.h>

#include <string>

#include "core/tavel/codes/scramble.h"

namespace orvek::engine {
namespace {

using tavel::kSlotBits;

struct Slots {
  std::vector<std::uint8_t> earlier, later;  // hard bits as received
};

// XOR with the same sequence undoes itself, so MissingSlotsAreFilledUpTo27 can apply it again to
// get the descrambled bits back.
std::vector<std::uint8_t> scrambled(const std::array<std::uint8_t, kSlotBits>& descrambled) {
  static const auto joined = tavel::joined_pn9_sequence();
  std::vector<std::uint8_t> out(kSlotBits);
  for (std::size_t i = 0; i < kSlotBits; ++i) out[i] = descrambled[i] ^ joined[i];
  return out;
}

// A voice frame from payload bits (uncoded bit i = i % 2, coded bit i = i % 3 == 0), with the first bit of each
// listed trellis step flipped.
Slots voice_pair(bool zero, std::initializer_list<std::size_t> flipped_steps = {}) {
  std::array<std::uint8_t, 80> uncoded{};
  std::array<std::uint8_t, 78> payload{};
  if (!zero) {
    for (std::size_t i = 0; i < uncoded.size(); ++i) uncoded[i] = i % 2;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = i % 3 == 0;
  }
  auto frame = zero ? std::array<std::uint8_t, tavel::voice_frame_bits>{} : tavel::encode_voice_frame(uncoded, payload);
  // One received bit goes wrong per listed step, so the error count a test expects is the number
  // of steps it lists.
  for (std::size_t step : flipped_steps) frame[tavel::voice_puncture_table()[step].first] ^= 1u;
  std::array<std::uint8_t, kSlotBits> a{}, b{};
  tavel::place_voice_frame(frame, a, b);
  return {scrambled(a), scrambled(b)};
}

BurstView slot(std::int64_t position, std::uint8_t kind, std::vector<std::uint8_t> bits = std::vector<std::uint8_t>(336)) {
  tavel::DecodedBurst b;
  b.position = static_cast<std::uint64_t>(position);
  b.bits = std::move(bits);
  b.burst_class = kind;
  return BurstView::of(std::move(b));
}

// What the speech decoder was fed: 'F' a frame, '-' a missing one.
struct Feeding {
  std::string fed;
  std::vector<VoiceVerdict> verdicts;
  std::vector<CodecBits> frames;
};

// `state` is changed in place, so a second run() on it continues where the first ended.
Feeding run(VoiceAssembly& state, const std::vector<BurstView>& bursts) {
  Feeding r;
  assemble_voice(
      state, bursts,
      [&](std::optional<qxcelp::FrameBits> f) {
        r.fed += f ? 'F' : '-';
        if (f) r.frames.push_back([&] { CodecBits c{}; std::copy(f->begin(), f->end(), c.begin()); return c; }());
      },
      r.verdicts);
  return r;
}

// The partner must lie 384 positions on, give or take 3: 381 and 387 pair, 380 and 388 do not. The
// first slot has no earlier half and feeds a missing frame, hence the leading '-'.
TEST(VoiceAssembly, PairsVoiceSlotsOneSlotApart) {
  const Slots v = voice_pair(false);
  struct Case {
    std::int64_t gap;
    VoiceClass second;
  } cases[] = {{384, VoiceClass::Voice}, {381, VoiceClass::Voice}, {387, VoiceClass::Voice}, {388, VoiceClass::None},
               {380, VoiceClass::None}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    VoiceAssembly state;
    const Feeding r = run(state, {slot(10'000, tavel::kBurstUsable, v.earlier), slot(10'000 + c.gap, tavel::kBurstUsable, v.later)});
    EXPECT_EQ(r.verdicts[0].voice, VoiceClass::None);
    EXPECT_EQ(r.verdicts[1].voice, c.second);
    EXPECT_EQ(r.fed, c.second == VoiceClass::Voice ? "-F" : "--");
    EXPECT_EQ(state.last_fed, std::optional<std::int64_t>(10'000 + c.gap));
  }
}

// The 158 bits of a codec frame are the 80 uncoded ones followed by the 78 decoded ones. The three
// flipped bits are corrected on the way and show up as the verdict's error count.
TEST(VoiceAssembly, TheCodecGetsTheUncodedThenTheDecodedBits) {
  const Slots v = voice_pair(false, {10, 40, 80});
  VoiceAssembly state;
  const Feeding r = run(state, {slot(10'000, tavel::kBurstUsable, v.earlier), slot(10'384, tavel::kBurstUsable, v.later)});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.verdicts[1].errors, 3u);
  for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(r.frames[0][i], i % 2) << i;
  for (std::size_t i = 0; i < 78; ++i) EXPECT_EQ(r.frames[0][80 + i], i % 3 == 0) << i;
}

// An earlier half that arrives in a slot classed as idle still completes the frame of the next
// voice slot. The idle slot itself gets no voice verdict.
TEST(VoiceAssembly, ADataSlotCanStartAVoiceFrame) {
  const Slots v = voice_pair(false);
  VoiceAssembly state;
  const Feeding r = run(state, {slot(20'000, tavel::kBurstIdle, v.earlier), slot(20'384, tavel::kBurstUsable, v.later)});
  EXPECT_EQ(r.fed, "-F");
  EXPECT_EQ(r.verdicts[0].voice, VoiceClass::None);
  EXPECT_EQ(r.verdicts[1].voice, VoiceClass::Voice);
  // Taken once: a second voice slot pairs with the first voice slot, not with the data slot.
  EXPECT_FALSE(state.data_slot.has_value());
}

// The distance from last_fed rounds to the nearest slot: 575 positions count as one slot and leave
// no hole, 576 count as two and leave one. 1,920 / 384 = 5 slots leave four holes, and 100 slots
// would leave 99, which the limit cuts to 27.
TEST(VoiceAssembly, MissingSlotsAreFilledUpTo27) {
  struct Case {
    std::int64_t last_fed, next;
    std::string fed;
  } cases[] = {
      {30'000, 31'920, "----F"},                                // five slots on: four missing frames first
      {30'000, 30'000 + 100 * 384, std::string(27, '-') + "F"},  // a gap of 100 slots fills 27
      {30'000, 30'000 + 384 + 191, "F"},                         // still the next slot
      {30'000, 30'000 + 384 + 192, "-F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    const Slots v = voice_pair(false);
    VoiceAssembly state;
    state.last_fed = c.last_fed;
    // The frame's first half came just before the slot.
    state.pair_slot = HeldSlot{c.next - 384, {}};
    {
      // The held half is kept descrambled, so the scrambling is taken off again. It is put in by
      // hand because a slot run through assemble_voice() would move last_fed.
      static const auto joined = tavel::joined_pn9_sequence();
      for (std::size_t i = 0; i < kSlotBits; ++i) state.pair_slot->bits[i] = v.earlier[i] ^ joined[i];
    }
    const Feeding r = run(state, {slot(c.next, tavel::kBurstUsable, v.later)});
    EXPECT_EQ(r.fed, c.fed);
  }
}

// 30,020 is just 20 past last_fed, well under half a slot, so it counts as the slot already fed.
// Both bursts still get a verdict, which keeps verdicts and bursts in step.
TEST(VoiceAssembly, ASlotAlreadyHandledIsIgnored) {
  VoiceAssembly state;
  state.last_fed = 30'000;
  const Feeding r = run(state, {slot(30'020, tavel::kBurstUsable), slot(30'020, tavel::kBurstIdle)});
  EXPECT_EQ(r.fed, "");
  EXPECT_EQ(r.verdicts.size(), 2u);
  EXPECT_EQ(state.last_fed, std::optional<std::int64_t>(30'000));
  EXPECT_FALSE(state.pair_slot.has_value());
}

TEST(VoiceAssembly, ANoiseBurstFarBehindRestartsThePairing) {
  const Slots v = voice_pair(false);
  VoiceAssembly state;
  run(state, {slot(40'000, tavel::kBurstUsable, v.earlier)});
  ASSERT_TRUE(state.pair_slot.has_value());
  // 40,000 - 36,000 = 4,000 is more than ten slots (3,840), so the noise restarts the sequence.
  Feeding r = run(state, {slot(36'000, tavel::kBurstUnusable)});
  EXPECT_EQ(r.fed, "-");  // the reset fill: at least one missing frame
  EXPECT_FALSE(state.pair_slot.has_value());
  // One slot before the noise, so that a slot at 36,000 would be the next one due.
  EXPECT_EQ(state.last_fed, std::optional<std::int64_t>(36'000 - 384));
  EXPECT_EQ(state.latest_seen, std::optional<std::int64_t>(36'000));
  // Noise nearer than ten slots only moves latest_seen.
  r = run(state, {slot(37'000, tavel::kBurstUnusable)});
  EXPECT_EQ(r.fed, "");
  EXPECT_EQ(state.latest_seen, std::optional<std::int64_t>(37'000));
  EXPECT_EQ(state.last_fed, std::optional<std::int64_t>(36'000 - 384));
}

// 10,000 back is about 26 slots, so a voice slot restarts the sequence too. First the stretch from
// last_fed to latest_seen is filled: (1,152 + 192) / 384 + 1 = 4 in whole numbers.
TEST(VoiceAssembly, AVoiceSlotFarBehindFillsUpToTheNewestNoise) {
  VoiceAssembly state;
  state.last_fed = 50'000;
  state.latest_seen = 50'000 + 3 * 384;
  const Feeding r = run(state, {slot(40'000, tavel::kBurstUsable)});
  // Reset fill of (3 slots + half) / slot + 1 = 4, then the slot's own missing frame.
  EXPECT_EQ(r.fed, "-----");
  EXPECT_FALSE(state.latest_seen.has_value());
  EXPECT_EQ(state.last_fed, std::optional<std::int64_t>(40'000));
}

// The limit is the same for silence and speech: 12 errors still pass, 13 make the frame unusable.
// The flipped steps lie 7 or 8 apart, which keeps the errors from bunching up in the decoder.
TEST(VoiceAssembly, AllZeroFramesAreSilenceBelow13Errors) {
  struct Case {
    bool zero;
    std::initializer_list<std::size_t> flips;
    VoiceClass expected;
    std::uint64_t errors;
  } cases[] = {
      {true, {}, VoiceClass::Silence, 0},
      {true, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88}, VoiceClass::Silence, 12},
      {true, {0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84}, VoiceClass::None, 13},
      {false, {0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77}, VoiceClass::Voice, 12},
      {false, {0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84}, VoiceClass::None, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zero << " " << c.flips.size());
    const Slots v = voice_pair(c.zero, c.flips);
    VoiceAssembly state;
    const Feeding r = run(state, {slot(1'000, tavel::kBurstUsable, v.earlier), slot(1'384, tavel::kBurstUsable, v.later)});
    EXPECT_EQ(r.verdicts[1].voice, c.expected);
    if (c.expected == VoiceClass::Voice) {
      EXPECT_EQ(r.verdicts[1].errors, c.errors);
    }
    // Only speech is fed as a frame; silence and unusable frames feed a missing one.
    EXPECT_EQ(r.fed, c.expected == VoiceClass::Voice ? "-F" : "--");
  }
}

// The slot of 335 bits can neither end the first frame nor begin the next, so the good slot after
// it finds no partner and all three feed a missing frame.
TEST(VoiceAssembly, SlotsOfTheWrongLengthBreakThePair) {
  const Slots v = voice_pair(false);
  VoiceAssembly state;
  std::vector<std::uint8_t> short_bits(v.later.begin(), v.later.begin() + 335);
  const Feeding r = run(state, {slot(1'000, tavel::kBurstUsable, v.earlier), slot(1'384, tavel::kBurstUsable, short_bits),
                            slot(1'768, tavel::kBurstUsable, v.later)});
  EXPECT_EQ(r.fed, "---");
  // The last slot may be held as a new first half, but the short one must not be.
  EXPECT_FALSE(state.pair_slot.has_value() && state.pair_slot->position == 1'384);
}

// The overload with a decoder must match a second, equally fresh decoder fed by hand from the
// verdicts, in slot order and with the missing frames included.
TEST(VoiceAssembly, TheSpeechDecoderGetsOneFramePerSlot) {
  const Slots v = voice_pair(false);
  VoiceAssembly state;
  qxcelp::McelpDecoder speech;
  std::vector<VoiceVerdict> verdicts;
  std::vector<std::int16_t> pcm;
  std::vector<BurstView> bursts;
  for (int i = 0; i < 12; ++i) bursts.push_back(slot(1'000 + 384 * i, tavel::kBurstUsable, i % 2 ? v.later : v.earlier));
  assemble_voice(state, speech, bursts, verdicts, pcm);

  qxcelp::McelpDecoder reference;
  std::vector<std::int16_t> expected;
  for (int i = 0; i < 12; ++i) {
    if (verdicts[static_cast<std::size_t>(i)].frame) qxcelp::decode_frame(reference, *verdicts[static_cast<std::size_t>(i)].frame, expected);
    else qxcelp::decode_frame(reference, std::nullopt, expected);
  }
  EXPECT_EQ(pcm, expected);
  EXPECT_EQ(verdicts[1].voice, VoiceClass::Voice);
  EXPECT_FALSE(pcm.empty());
}

}  // namespace
}  // namespace orvek::engine
