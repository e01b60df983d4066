#pragma once
// Speech post-filter interface. The decoder calls it only when its post-filter switch is on (never in the
// decoders the engine builds).

#include <array>
#include <cstdint>
#include <span>

#include "qx_celp/mcelp_core/lsp.h"

namespace orvek::qxcelp {

struct SynthesisState;

struct PostFilterState {
  std::array<int16_t, 232> residual_history{};
  std::array<int16_t, 10> short_term_memory{};
  int16_t last_short_term_output = 0;
  int16_t agc_gain = 16384;  // Q14
};

void reset_post_filter(PostFilterState& state);

// Filters the subframe at offset (0 or 80) of the state's current speech into out; returns the voicing (the
// long-term delay when voiced, else 0).
int post_filter(SynthesisState& state, const Lsp16& lsp, int offset, std::span<int16_t, 80> out);

}  // namespace orvek::qxcelp
