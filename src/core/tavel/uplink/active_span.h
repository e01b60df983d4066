#pragma once
// Finds the stretches of a block of channel samples that carry clearly more energy than the block's typical
// level, so that the uplink decoder spends effort only where a burst can be.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace orvek::tavel {

struct ActiveSpan {
  std::size_t start = 0;  // first sample
  std::size_t end = 0;    // one past the last sample
  bool operator==(const ActiveSpan&) const = default;
};

// Spans in ascending order, non-overlapping, padded 150 ms before and 100 ms after.
std::vector<ActiveSpan> find_active_spans(std::span<const std::complex<float>> samples);

}  // namespace orvek::tavel
