#pragma once
// Whole-slot trellis search in which every state carries its own channel taps, updated by least mean squares
// along its survivor path, with the per-survivor phase tracker and optional forcing of the sync dibits.

#include <cstdint>
#include <span>
#include <vector>

#include "core/tavel/mlse/mlse_trellis.h"

namespace orvek::tavel {

// 199 phase indices of slot times -3 .. 195, in ws.path (valid until the next search on the workspace).
// taps: only observation < P and tap <= L are read. mu > 0 is the adaptation step; force_sync adds 1000 to
// every branch against a known sync dibit (steps into t = 16..23, 80..87, 144..151). x must hold the points of
// times -3 .. 195 at offset a.
const std::vector<std::uint8_t>& mlse_trellis_tracking(TrellisWorkspace& ws, std::span<const cfloat> x,
                                                       const MlseTaps& taps, std::int64_t a, float mu,
                                                       bool force_sync);

}  // namespace orvek::tavel
