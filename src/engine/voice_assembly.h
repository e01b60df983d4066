#pragma once
// Voice frames of a channel with a speech decoder: each 40 ms frame straddles two slots 384 units apart. The
// assembly pairs every voice slot with the slot before it, classifies the frame (voice, silence or nothing
// usable) and feeds the speech decoder one frame per slot, with missing frames for the slots that never came,
// so the speech keeps the air time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/codes/voice_frame.h"
#include "engine/burst_view.h"
#include "engine/records.h"
#include "qx_celp/stream.h"

namespace orvek::engine {

using DescrambledSlot = std::array<std::uint8_t, tavel::kSlotBits>;

struct HeldSlot {
  std::int64_t position = 0;
  DescrambledSlot bits{};
};

// Kept across passes, so a frame may start in one pass and end in the next.
struct VoiceAssembly {
  std::optional<HeldSlot> pair_slot;          // the last voice slot
  std::optional<HeldSlot> data_slot;          // the last data slot: possibly a voice frame's first half
  std::optional<std::int64_t> last_fed;       // the last slot that went through the decoder
  std::optional<std::int64_t> latest_seen;    // the newest noise burst since the last reset
};

using CodecBits = std::array<std::uint8_t, qxcelp::kFrameBits>;

struct VoiceVerdict {
  VoiceClass voice = VoiceClass::None;
  std::uint64_t errors = 0;         // of the frame the burst completes; meaningful for VoiceClass::Voice
  std::optional<CodecBits> frame;   // the usable frame fed for this burst
};

// The codec's 158 bits of a frame: its 80 uncoded bits, then its 78 decoded bits.
CodecBits codec_bits(const tavel::VoiceFrame& frame);

// One call per slot fed to the speech decoder: the frame's codec bits, or nothing for a missing frame.
using FrameFeed = std::function<void(std::optional<qxcelp::FrameBits>)>;

// Walks the bursts (absolute positions, ascending) and appends one verdict per burst to `verdicts`.
void assemble_voice(VoiceAssembly& state, std::span<const BurstView> bursts, const FrameFeed& feed,
                    std::vector<VoiceVerdict>& verdicts);

// The same into the channel's speech decoder; its speech (8000 samples/s) is appended to `pcm`.
void assemble_voice(VoiceAssembly& state, qxcelp::McelpDecoder& speech, std::span<const BurstView> bursts,
                    std::vector<VoiceVerdict>& verdicts, std::vector<std::int16_t>& pcm);

}  // namespace orvek::engine
