#pragma once
// Maximum-likelihood sequence estimation of one slot straight from the channel samples: resampling at two
// points per symbol, acquisition from the training blocks, a trellis search over an (L + 1)-tap channel,
// optional decision-directed refinement, and the sync counts that tell the slot decoder how far to trust it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/demod/demod.h"
#include "core/tavel/slots/slot_candidates.h"

namespace orvek::tavel {

struct MlseConfig {
  std::uint64_t memory = 3;         // channel memory L, 1..4 (4^L states)
  std::uint64_t refine_passes = 2;  // most decision-directed passes
  double min_score = 0.8;           // smallest accepted acquisition score, 0..1
  float tracking_step = 0.05f;      // > 0: first pass tracks the channel with this step; else fixed channel
  std::uint8_t two_observations = 1;  // 1: on time and half a symbol later
  std::uint8_t force_training = 0;    // force the sync dibits in the tracking pass
  std::uint8_t block0_channel = 0;    // first-pass channel from training block 0 alone
};

// The two configurations the slot decoder and the span path run.
inline constexpr MlseConfig kMlseConfigA{3, 2, 0.8, 0.05f, 1, 0, 0};
inline constexpr MlseConfig kMlseConfigB{2, 0, 0.5, 0.16f, 1, 1, 1};

// samples: the channel stream at sps samples per symbol (even, >= 2); pos: the slot position in symbols
// (slot symbol k at sample sps * (pos + 2 + k) + t); t: extra timing in samples. None when the input or the
// configuration is unusable, the slot does not fit, or acquisition fails or scores below min_score.
// The candidate carries given_sync = the leave-one-out count (each training block decided with a channel
// learned from the other two); sync_matches is that count when forcing, else the plain count of the 24 sync
// dibits; sync_excluded is set when a forced tracking pass was not refined.
std::optional<SlotCandidate> mlse_equalize(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos,
                                      float t, const MlseConfig& config);

}  // namespace orvek::tavel
