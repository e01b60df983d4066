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

}  // namespace orvek::tavel
