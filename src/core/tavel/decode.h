#pragma once
// Span decoding: the regular chain over one stretch of channel samples (matched filter, two demodulations,
// frame synchronisation, sync search and the burst decoder without slot rescue).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/slots/slot_decoder.h"

namespace orvek::tavel {

// Bursts with positions relative to the span's first sample, ascending.
std::vector<DecodedBurst> decode_span(std::span<const Sample> samples);

// What the engine remembers of a down channel's slot grid.
struct SlotPhaseHint {
  std::optional<std::uint64_t> phase;  // slot phase in 4-sample units; used when below 384
  bool check_grid = false;             // compare the found grid with `phase`
};

struct MlseSpanResult {
  std::vector<DecodedBurst> bursts;
  bool regridded = false;  // the grid was re-found near the hint and the bursts rebuilt on it
};

// The down-channel decoder with slot rescue: decode_span's steps, a check of the found slot grid against the
// remembered one (the sequence estimator referees a disagreement), and the burst decoder with slot rescue and
// rescues the options ask for on the bursts from `start` (4-sample units) on; the engine runs kFullRescue.
MlseSpanResult decode_span_mlse(std::span<const Sample> samples, const RescueOptions& options, std::uint64_t start,
                                const SlotPhaseHint& hint);

struct GridProbeContext {
  std::uint64_t start_symbol = 0;
  std::uint64_t symbol_count = 0;
  std::span<const Sample> samples;  // matched-filtered
  std::uint64_t sps = 8;
  const SlotReceivers* receivers = nullptr;  // null: the defaults
};

// Whether the sequence estimator finds a well-synchronised slot on phase p (symbols, 0..191) in every seventh
// slot from the start symbol on.
bool mlse_grid_probe(const GridProbeContext& ctx, std::uint64_t p);

// One block of an uplink channel: every stretch with energy is decoded as a span, searched for uplink bursts,
// and the uplink slots take the place of the span's bursts where they explain it better. Every burst of the
// block, positions counted from its first sample, ascending (equal positions in the order produced). Keeps no
// state between calls.
std::vector<DecodedBurst> decode_step(std::span<const Sample> samples);

}  // namespace orvek::tavel
