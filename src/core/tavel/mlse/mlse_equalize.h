#pragma once
// Maximum-likelihood sequence estimation of one slot straight from the channel samples: resampling at two
// points per symbol, acquisition from the training blocks, a trellis search over an (L + 1)-tap channel,
// optional decision-directed refinement, and the sync counts that tell the slot decoder how far to trust it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/demod/demod.h"
#include "core/tavel/mlse/mlse_acquire.h"
#include "core/tavel/mlse/mlse_refine.h"
#include "core/tavel/slots/slot_candidates.h"

namespace orvek::tavel {

struct MlseConfig {
  std::uint64_t memory = 3;         // channel memory L, 1..4 (4^L states)
  std::uint64_t refine_passes = 2;  // most decision-directed passes
  double min_score = 0.8;           // smallest accepted acquisition score, 0..1
  float tracking_step = 0.05f;      // > 0: first pass tracks the channel with this step; else fixed channel
  bool two_observations = true;     // on time and half a symbol later
  bool force_training = false;      // force the sync dibits in the tracking pass
  bool block0_channel = false;      // first-pass channel from training block 0 alone
};

// The two configurations the slot decoder and the span path run.
inline constexpr MlseConfig kMlseConfigA{3, 2, 0.8, 0.05f, true, false, false};
inline constexpr MlseConfig kMlseConfigB{2, 0, 0.5, 0.16f, true, true, true};

// Everything one slot's estimation works in, sized once for the largest memory; a receiver keeps one and
// hands it to every slot, so that estimating a slot allocates nothing.
struct MlseWorkspace {
  MlseWorkspace();

  std::vector<cfloat> points;                // the slot's 418 points, normalised, then corrected
  std::vector<AcquisitionCandidate> grid;    // coarse acquisition candidates
  TrellisWorkspace trellis;
  OutputTable table;                         // the fixed-channel and leave-one-out searches' table
  std::vector<std::uint8_t> decisions;       // 199 phase indices of the current pass
  RefinedPass pass;                          // the refinement pass being made
  std::array<std::uint8_t, 8> block_dibits;  // one training block decided on its own
};

// samples: the channel stream at sps samples per symbol (even, >= 2); pos: the slot position in symbols
// (slot symbol k at sample sps * (pos + 2 + k) + t); t: extra timing in samples. False (out unspecified) when
// the input or the configuration is unusable, the slot does not fit, or acquisition fails or scores below
// min_score; otherwise the candidate is in `out`, whose storage is reused.
// The candidate carries given_sync = the leave-one-out count (each training block decided with a channel
// learned from the other two); sync_matches is that count when forcing, else the plain count of the 24 sync
// dibits; sync_excluded is set when a forced tracking pass was not refined.
bool mlse_equalize(MlseWorkspace& ws, std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos,
                   float t, const MlseConfig& config, SlotCandidate& out);

// The same with a workspace and a candidate of its own (tests and one-off calls).
std::optional<SlotCandidate> mlse_equalize(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos,
                                           float t, const MlseConfig& config);

}  // namespace orvek::tavel
