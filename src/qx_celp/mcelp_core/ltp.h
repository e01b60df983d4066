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

struct PostFilterTables {
  std::array<int16_t, 64> cosine;  // round(32768 cos(i pi / 64)), first entry 32767
  std::array<int16_t, 64> slope;   // round(2^20 / (cosine[i+1] - cosine[i])) with the ends at +-32768
  std::array<std::array<int16_t, 4>, 7> short_interp;  // 1/8-sample phases 1..7
  std::array<std::array<int16_t, 16>, 7> long_interp;
};
const PostFilterTables& post_filter_tables();

// Q15 LSPs to Q13 LSFs by the cosine and slope tables.
Lsf16 post_filter_lsp_to_lsf(const Lsp16& lsp);
// LSFs moved weight/32768 of the way toward uniform spacing, as Q12 LPC coefficients.
Lpc16 flatten_lsf_to_lpc(const Lsf16& lsf, int16_t weight);

// Filters the subframe at offset (0 or 80) of the state's current speech into out; returns the voicing (the
// long-term delay when voiced, else 0).
int post_filter(SynthesisState& state, const Lsp16& lsp, int offset, std::span<int16_t, 80> out);

}  // namespace orvek::qxcelp
