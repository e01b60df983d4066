#pragma once
// Decision-directed refinement of a slot: residual phase tracked block by block and removed, the channel
// re-estimated per third of the slot, and the slot decided again with a plain Viterbi search.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/mlse/mlse_trellis.h"

namespace orvek::tavel {

// Segments: -3..63, 64..127, 128..195.
using SegmentTaps = std::array<MlseTaps, 3>;

// One pass's results; its storage is reused from pass to pass.
struct RefinedPass {
  std::vector<cfloat> points;           // 418 phase-corrected points
  SegmentTaps taps;
  std::vector<std::uint8_t> decisions;  // 199 phase indices of times -3 .. 195
  std::array<OutputTable, 3> tables;    // per segment, made from taps
};

// decisions: 199 phase indices; tau the acquisition timing. Fills `out` (which must not alias x or decisions);
// false when a segment's channel cannot be estimated (out is then unspecified).
bool mlse_refine_pass(std::span<const cfloat> x, std::span<const std::uint8_t> decisions, const SegmentTaps& taps,
                      std::int64_t tau, std::uint64_t memory, std::uint64_t observations, TrellisWorkspace& ws,
                      RefinedPass& out);

// Viterbi over symbols first..last without phase tracking: one table per segment, or one for all. The phase
// indices in ws.path.
const std::vector<std::uint8_t>& segment_viterbi(TrellisWorkspace& ws, std::span<const cfloat> x, std::int64_t tau,
                                                 std::int64_t first, std::int64_t last,
                                                 std::span<const OutputTable* const> tables);

}  // namespace orvek::tavel
