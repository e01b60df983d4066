#pragma once
// The speech decoder of one voice channel: 158 codec bits (or nothing) per 40 ms slot in, 320 samples of
// 8 kHz speech per frame out, with a start-up buffer, concealment of short gaps and silence for long ones.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qx_celp/bits.h"
#include "qx_celp/mcelp_core/lsp.h"
#include "qx_celp/mcelp_core/params.h"
#include "qx_celp/mcelp_core/synthesis.h"

namespace orvek::qxcelp {

inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::size_t kHalfFrameSamples = 160;

struct CodecState {
  SynthesisState synthesis{};
  LsfState lsf{};
  GainState gains{};
  uint8_t last_pitch_index = 0;
  uint8_t last_relative_pitch_index = 0;
};

struct FrameSlot {
  uint16_t present = 0;  // 1 = a good frame, 0 = a missing one
  std::array<HalfFrameParams, 2> halves{};
};

struct McelpDecoder {
  static constexpr std::size_t kStartupSlots = 6;

  McelpDecoder();

  unsigned slot_count = 0;
  unsigned good_count = 0;
  unsigned miss_count = 0;
  CodecState codec{};
  bool post_filter_enabled = false;
  uint32_t random_seed = 1;
  std::array<FrameSlot, kStartupSlots> startup{};
  bool running = false;
};

using FrameBits = std::span<const uint8_t, kFrameBits>;

// One 40 ms slot: the frame's bits, or nothing when no usable frame arrived. Appends whole 320-sample frames.
void decode_frame(McelpDecoder& decoder, std::optional<FrameBits> frame, std::vector<int16_t>& out);

// Codec state back to its initial values; the stream state (buffer, counts, running, seed, switch) stays.
void reset_decoder(McelpDecoder& decoder);

// Appends m concealed frames that move towards the next good frame's first half.
void conceal_frame(McelpDecoder& decoder, unsigned missing, const HalfFrameParams& next, std::vector<int16_t>& out);

// LSF/LSP decoding and synthesis of one received half frame.
std::array<int16_t, kHalfFrameSamples> decode_half_frame(McelpDecoder& decoder, const HalfFrameParams& params);

// 0.72 times each sample, rounded half away from zero and saturated.
int16_t scale_output_sample(int16_t x);

}  // namespace orvek::qxcelp
