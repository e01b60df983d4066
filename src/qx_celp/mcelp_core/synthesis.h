#pragma once
// Excitation and synthesis of one 160-sample half frame: adaptive and fixed codebooks, sharpening, gains, LPC
// synthesis, the optional post-filter and the fixed output high-pass with its gain of 1.2.

#include <array>
#include <cstdint>
#include <span>

#include "qx_celp/mcelp_core/lsp.h"
#include "qx_celp/mcelp_core/ltp.h"
#include "qx_celp/mcelp_core/params.h"

namespace orvek::qxcelp {

// One third-order section of the output filter: last three outputs (Q15, 32-bit) and inputs, newest first.
struct OutputFilterSection {
  std::array<int32_t, 3> y{};
  std::array<int16_t, 3> x{};
};

struct SynthesisState {
  static constexpr int kExcitationHistory = 154;
  static constexpr int kSpeechHistory = 10;

  std::array<OutputFilterSection, 2> output_filter{};
  PostFilterState post_filter{};
  Lsp16 previous_lsp{};
  std::array<int16_t, 10> synthesis_memory{};
  std::array<int16_t, kExcitationHistory + 160> excitation{};
  std::array<int16_t, kSpeechHistory + 160> speech{};
  int first_subframe_lag = 60;
  int previous_lag = 60;
  int16_t sharpening_gain = 3277;              // Q14
  int16_t alternative_sharpening_gain = 3277;  // Q14
  int current_lag = 60;
  int voicing = 60;
};

void reset_synthesis(SynthesisState& state);

enum class GainFunction { decode, conceal };

// What one half frame is synthesised from: its LSPs, and the codebook word, pitch indices and (for received
// half frames) gain indices of params.
struct HalfFrameInput {
  Lsp16 lsp{};
  HalfFrameParams params{};
};

void synthesize_half_frame(std::span<int16_t, 160> out, SynthesisState& state, const HalfFrameInput& input,
                           bool post_filter_enabled, GainState& gains, GainFunction gain_function);

// In place over one half frame: the two high-pass sections, then the gain of 1.2.
void output_filter(std::span<int16_t> samples, std::array<OutputFilterSection, 2>& state);

// Step-down recursion in Q12; element 0 is the first reflection coefficient.
std::array<int16_t, 10> lpc_to_reflection(const Lpc16& a);

}  // namespace orvek::qxcelp
