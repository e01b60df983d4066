#include "sdr/full_scale.h"

#include <cmath>

namespace orvek::sdr {

ClipPeak measure_float_iq(std::span<const Iq> samples, FloatFullScale rule) {
  ClipPeak r;
  float top = 0.0f;
  for (const Iq& s : samples) {
    const float i = std::fabs(s.real()), q = std::fabs(s.imag());
    if (i >= rule.clip_at || q >= rule.clip_at) ++r.clipped;
    // Comparisons with a NaN are false: such a part raises nothing.
    if (i > top) top = i;
    if (q > top) top = q;
  }
  const float peak = top / rule.full_scale;
  r.peak = peak > 1.0f ? 1.0f : peak;
  return r;
}

void count_conversion(SourceCounters& counters, std::uint64_t samples, const ClipPeak& figures) {
  counters.clipped += figures.clipped;
  counters.converted += samples;
  if (figures.peak > counters.peak) counters.peak = figures.peak;
}

}  // namespace orvek::sdr
