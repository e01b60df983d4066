#pragma once
// Span decoding: the regular chain over one stretch of channel samples (matched filter, two demodulations,
// frame synchronisation, sync search and the burst decoder without slot rescue).

#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/demod.h"

namespace orvek::tavel {

// Bursts with positions relative to the span's first sample, ascending.
std::vector<DecodedBurst> decode_span(std::span<const Sample> samples);

// One block of an uplink channel: every stretch with energy is decoded as a span, searched for uplink bursts,
// and the uplink slots take the place of the span's bursts where they explain it better. Every burst of the
// block, positions counted from its first sample, ascending (equal positions in the order produced). Keeps no
// state between calls.
std::vector<DecodedBurst> decode_step(std::span<const Sample> samples);

}  // namespace orvek::tavel
