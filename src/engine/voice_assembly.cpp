/*
 * Turns a run of bursts into one verdict each and a steady series of decoder frames. A usable
 * burst is descrambled and joined with the previous voice slot or, failing that, the previous data
 * slot; jumps in position become missing frames. VoiceAssembly carries the held slots and the last
 * fed position from call to call, so a stream must keep using the same state, in order. The
 * overload that takes a decoder only supplies a feed that appends speech to pcm.
 */
#include "engine/voice_assembly.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/tavel/codes/scramble.h"

namespace orvek::engine {

namespace {

constexpr std::int64_t kSlot = 384;
constexpr std::int64_t kResetBack = 10 * kSlot;  // a position this far back means the stream restarted
constexpr std::int64_t kSameSlot = 32;
constexpr std::int64_t kPairSlack = 3;
// At 40 ms a frame, one gap is filled with at most 1.08 seconds.
constexpr std::int64_t kMaxFill = 27;
constexpr std::uint64_t kErrorLimit = 13;

std::int64_t clamp_position(std::uint64_t p) {
  // Stopping at 2^62 - 1 leaves room for sums such as p + kResetBack in a signed 64-bit value.
  constexpr std::uint64_t top = (std::uint64_t{1} << 62) - 1;
  return static_cast<std::int64_t>(std::min(p, top));
}

bool descramble(std::span<const std::uint8_t> hard, DescrambledSlot& out) {
  static const auto joined = tavel::joined_pn9_sequence();
  // On a wrong length out keeps its old contents, so callers must check the result before they use
  // it.
  if (hard.size() != tavel::kSlotBits) return false;
  for (std::size_t i = 0; i < tavel::kSlotBits; ++i) out[i] = static_cast<std::uint8_t>((hard[i] & 1u) ^ joined[i]);
  return true;
}

// True for distances from 381 to 387.
bool one_slot_apart(std::int64_t earlier, std::int64_t later) {
  return std::llabs(later - earlier - kSlot) <= kPairSlack;
}

void feed_missing(const FrameFeed& feed, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) feed(std::nullopt);
}

// The slots the decoder missed when the stream restarted: up to the newest noise seen, at least one.
void reset_fill(VoiceAssembly& s, const FrameFeed& feed) {
  const std::int64_t lv = *s.last_fed;
  std::int64_t n = 1;
  // Rounds to the nearest slot and adds one: noise 1000 units past lv gives (1000 + 192) / 384 + 1
  // = 4 frames. The max keeps older noise from making the count negative.
  if (s.latest_seen) n = (std::max(*s.latest_seen, lv) - lv + kSlot / 2) / kSlot + 1;
  feed_missing(feed, std::min(n, kMaxFill));
  s.pair_slot.reset();
  s.data_slot.reset();
  s.latest_seen.reset();
}

}  // namespace

CodecBits codec_bits(const tavel::VoiceFrame& frame) {
  CodecBits bits{};
  std::copy(frame.uncoded_bits.begin(), frame.uncoded_bits.end(), bits.begin());
  std::copy(frame.coded_bits.begin(), frame.coded_bits.end(), bits.begin() + frame.uncoded_bits.size());
  return bits;
}

void assemble_voice(VoiceAssembly& s, std::span<const BurstView> bursts, const FrameFeed& feed,
                    std::vector<VoiceVerdict>& verdicts) {
  DescrambledSlot d{};
  for (const BurstView& b : bursts) {
    const std::int64_t p = clamp_position(b.position());
    VoiceVerdict verdict;

    if (b.kind() != tavel::kBurstIdle && b.kind() != tavel::kBurstUsable) {
      if (s.last_fed && p + kResetBack <= *s.last_fed) {
        reset_fill(s, feed);
        // Puts the last fed slot just before this noise, so a burst at p + 384 adds one missing
        // frame for the noise slot.
        s.last_fed = p - kSlot;
      }
      s.latest_seen = s.latest_seen ? std::max(*s.latest_seen, p) : p;
      verdicts.push_back(verdict);
      continue;
    }

    if (s.last_fed) {
      const std::int64_t lv = *s.last_fed;
      if (p + kResetBack <= lv) {
        reset_fill(s, feed);
      } else if (p >= lv + kSameSlot) {
        if (p - lv + kSlot / 2 >= 2 * kSlot) {
          // k is the distance in whole slots, rounded: 1152 units give 3, so two missing frames go
          // in before this burst's own.
          const std::int64_t k = std::min<std::int64_t>((p - lv + kSlot / 2) / kSlot, kMaxFill + 1);
          feed_missing(feed, k - 1);
        }
      } else {
        verdicts.push_back(verdict);  // a slot already handled
        continue;
      }
    }

    if (b.kind() == tavel::kBurstUsable) {
      // Taken out at once, used or not: a data slot can only start a frame that ends in the very
      // next voice slot.
      const std::optional<HeldSlot> first_half = std::exchange(s.data_slot, std::nullopt);
      if (!descramble(b.hard_bits(), d)) {
        s.pair_slot.reset();
      } else {
        std::optional<tavel::VoiceFrame> frame;
        if (s.pair_slot && one_slot_apart(s.pair_slot->position, p))
          frame = tavel::decode_voice_frame(s.pair_slot->bits, d, true);
        else if (first_half && one_slot_apart(first_half->position, p))
          frame = tavel::decode_voice_frame(first_half->bits, d, true);
        if (frame && frame->errors < kErrorLimit) {
          if (frame->header_ok && !frame->all_zero) {
            verdict = {VoiceClass::Voice, frame->errors, codec_bits(*frame)};
          } else if (frame->all_zero) {
            // Silence carries no frame, so the decoder is fed a missing one below.
            verdict.voice = VoiceClass::Silence;
          }
        }
        // Kept even when no frame came out, because this slot may hold the first half of the next
        // one.
        s.pair_slot = HeldSlot{p, d};
      }
    } else {
      s.pair_slot.reset();
      if (descramble(b.hard_bits(), d)) s.data_slot = HeldSlot{p, d};
      else s.data_slot.reset();
    }

    if (verdict.frame) feed(qxcelp::FrameBits(*verdict.frame));
    else feed(std::nullopt);
    s.last_fed = p;
    verdicts.push_back(verdict);
  }
}

void assemble_voice(VoiceAssembly& state, qxcelp::McelpDecoder& speech, std::span<const BurstView> bursts,
                    std::vector<VoiceVerdict>& verdicts, std::vector<std::int16_t>& pcm) {
  assemble_voice(state, bursts,
                 [&](std::optional<qxcelp::FrameBits> frame) { qxcelp::decode_frame(speech, frame, pcm); }, verdicts);
}

}  // namespace orvek::engine
