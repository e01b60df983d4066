#pragma once
// Pitch lags with 1/3-sample resolution, the adaptive codebook and the pitch sharpening of the fixed-codebook
// vector.

#include <cstdint>
#include <span>

namespace orvek::qxcelp {

struct PitchLag {
  int lag;       // integer part, 19..143
  int fraction;  // -1, 0 or 1
  bool operator==(const PitchLag&) const = default;
};

// Subframe 1 from the 8-bit pitch index.
PitchLag decode_pitch_lag(int pitch_index);
// Subframe 2 from the 5-bit relative index and the integer lag of subframe 1.
PitchLag decode_relative_lag(int relative_index, int first_lag);

// The doubled 20-tap interpolation sum around buf[base] (base already moved back for negative fractions):
// sum over i < 10 of buf[base - i] * inter_3l[f + 3i] + buf[base + 1 + i] * inter_3l[3 - f + 3i], times 2.
int64_t interpolate_lag_sample(const int16_t* buf, int base, int filter_phase);

// Writes the 80 adaptive-codebook samples at exc[0..79] from the history before exc (at least lag + 10 samples).
void adaptive_codebook(int16_t* exc, PitchLag lag);

// Adds the lagged code vector to itself, scaled by gain (Q14), where the lag reaches inside the subframe.
void sharpen_code_vector(std::span<int16_t, 80> code, PitchLag lag, int16_t gain);

}  // namespace orvek::qxcelp
