#pragma once
// Spectral and gain parameters: LSF prediction and stabilisation, LSF/LSP/LPC conversions and the joint
// pitch/code gain decoding with its log-domain predictor.

#include <array>
#include <cstdint>
#include <span>

#include "qx_celp/mcelp_core/params.h"

namespace orvek::qxcelp {

using LsfVector = std::array<float, 10>;    // Q13 radians, as floats
using Lsf16 = std::array<int16_t, 10>;      // Q13 radians
using Lsp16 = std::array<int16_t, 10>;      // Q15 cosines
using Lpc16 = std::array<int16_t, 11>;      // Q12, a[0] = 4096

struct LsfState {
  std::array<LsfVector, 3> memory{};  // past residual vectors, most recent first
  LsfVector last_residual{};
  LsfVector previous_lsf{};
};

struct GainState {
  std::array<float, 4> memory{};  // most recent first
  int16_t last_pitch_gain = 0;
  int16_t last_code_gain = 0;
  float last_pitch_gain_f = 0.0f;
  float last_code_gain_f = 0.0f;
};

void reset_lsf_state(LsfState& state);
void reset_gain_state(GainState& state);

// First-stage row plus the two second-stage rows side by side.
LsfVector lsf_residual(const HalfFrameParams& params);

// Moving-average prediction over the memory, then the ordering and spacing rule (41 .. 25682, 321 apart).
LsfVector predict_lsf(const std::array<LsfVector, 3>& memory, uint8_t predictor_switch, const LsfVector& residual);

// Pushes a residual vector into the predictor memory.
void push_lsf_memory(std::array<LsfVector, 3>& memory, const LsfVector& residual);

// Float LSFs to the monotone 16-bit LSFs the conversion takes (ties to even, limited to 0 .. 25682).
Lsf16 quantize_lsf(const LsfVector& lsf);

Lsp16 lsf_to_lsp(const Lsf16& lsf);
Lpc16 lsp_to_lpc(const Lsp16& lsp);

struct Gains {
  int16_t pitch;  // Q14
  int16_t code;
};

// Gains of a received subframe s (0 or 1) with its fixed-codebook vector; updates the gain state.
Gains decode_gains(int subframe, const HalfFrameParams& params, std::span<const int16_t, 80> code, GainState& state);

// Erasure gains of a concealed subframe; decays the last gains and updates the gain state.
Gains conceal_gains(GainState& state);

}  // namespace orvek::qxcelp
