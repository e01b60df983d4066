#pragma once
// Clipping and peak accounting of the samples a device delivers, before any rate conversion: each sample
// format's full-scale test, and how a conversion's figures enter a source's counters.

#include <cstdint>
#include <span>

#include "sdr/source.h"

namespace orvek::sdr {

// The figures of one conversion.
struct ClipPeak {
  std::uint64_t clipped = 0;  // samples with I or Q at full scale (counted once when both are)
  float peak = 0.0f;          // the largest part magnitude relative to full scale, 0.0 to 1.0; 0.0 for none
  bool operator==(const ClipPeak&) const = default;
};

// Float formats: a sample is clipped when abs(I) or abs(Q) is at least clip_at; its peak is
// max(abs(I), abs(Q)) / full_scale, at most 1.0. Parts that are not a number count for neither.
struct FloatFullScale {
  float clip_at = 1.0f;
  float full_scale = 1.0f;
};
// HackRF: the device layer's floats of signed 8-bit values, full scale 127/128.
inline constexpr FloatFullScale kHackRfFullScale{0.9921875f, 0.9921875f};
// Airspy and SoapySDR 32-bit floats.
inline constexpr FloatFullScale kFloat32FullScale{0.999f, 1.0f};

ClipPeak measure_float_iq(std::span<const Iq> samples, FloatFullScale rule);

// Adds a conversion of `samples` device samples to a source's counters; its peak becomes the larger of the
// two (a peak that is not a number leaves it unchanged).
void count_conversion(SourceCounters& counters, std::uint64_t samples, const ClipPeak& figures);

}  // namespace orvek::sdr
