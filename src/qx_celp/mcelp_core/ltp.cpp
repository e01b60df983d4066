#include "qx_celp/mcelp_core/ltp.h"

#include <algorithm>

#include "qx_celp/mcelp_core/synthesis.h"

namespace orvek::qxcelp {

void reset_post_filter(PostFilterState& state) { state = PostFilterState{}; }

// Stand-in until the post-filter itself lands: passes the synthesised speech through, unvoiced.
int post_filter(SynthesisState& state, const Lsp16& /*lsp*/, int offset, std::span<int16_t, 80> out) {
  const auto first = state.speech.begin() + SynthesisState::kSpeechHistory + offset;
  std::copy(first, first + 80, out.begin());
  return 0;
}

}  // namespace orvek::qxcelp
