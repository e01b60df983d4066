#pragma once
// Finds the stretches of a block of channel samples that carry clearly more energy than the channel's quiet
// background, so that the uplink decoder spends effort only where a burst can be.
//
// Levels are measured on the band-limited signal (the matched filter the span decoder runs): over the whole
// 38.4 kHz channel the noise outweighs a burst's band about eightfold and would hide weak bursts. The background
// is the level one sixteenth of the way up the block's sorted levels, so that a channel busy for most of the
// block still shows its quiet part; a block counts as active above twice that floor, or, where the floor is
// exactly zero (a squelched or generated recording), whenever its own samples carry any energy.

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

inline constexpr std::size_t kActivityBlock = 384;  // samples: 10 ms
inline constexpr std::size_t kFloorRank = 16;       // the floor is sorted level N / 16 of N
inline constexpr float kAboveFloor = 2.0f;

// Mean magnitude of the matched-filtered samples per whole block of 384 (trailing samples belong to none).
std::vector<float> activity_levels(std::span<const std::complex<float>> samples);

// Twice the floor: 0 for a floor of exactly 0; not a number when there is no level or the floor is not finite,
// and then no block is active.
float activity_threshold(std::span<const float> levels);

// Runs of blocks with levels strictly above the threshold (up to two quiet blocks inside a run), at least two
// blocks long, padded 150 ms before and 100 ms after within [0, n) and merged where they touch or overlap.
std::vector<ActiveSpan> spans_above(std::span<const float> levels, float threshold, std::size_t n);

// Spans in ascending order, non-overlapping.
std::vector<ActiveSpan> find_active_spans(std::span<const std::complex<float>> samples);

}  // namespace orvek::tavel
