#include "sdr/full_scale.h"

#include <emmintrin.h>

#include <array>
#include <cmath>

namespace orvek::sdr {
namespace {

// Samples clipped among the two of a compare mask (bits I0, Q0, I1, Q1).
constexpr std::array<std::uint8_t, 16> kClippedOfPair = [] {
  std::array<std::uint8_t, 16> t{};
  for (unsigned m = 0; m < 16; ++m) t[m] = static_cast<std::uint8_t>(((m & 3u) != 0) + ((m & 12u) != 0));
  return t;
}();

}  // namespace

ClipPeak measure_float_iq(std::span<const Iq> samples, FloatFullScale rule) {
  ClipPeak r;
  // Two samples per SSE2 vector; max_ps(v, top) keeps top where v is not a number, as the plain loop does.
  const float* f = reinterpret_cast<const float*>(samples.data());
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 clip = _mm_set1_ps(rule.clip_at);
  __m128 top0 = _mm_setzero_ps(), top1 = _mm_setzero_ps();
  std::size_t k = 0;
  for (; k + 4 <= samples.size(); k += 4) {
    const __m128 a = _mm_and_ps(_mm_loadu_ps(f + 2 * k), abs_mask);
    const __m128 b = _mm_and_ps(_mm_loadu_ps(f + 2 * k + 4), abs_mask);
    r.clipped += kClippedOfPair[static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(a, clip)))] +
                 kClippedOfPair[static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(b, clip)))];
    top0 = _mm_max_ps(a, top0);
    top1 = _mm_max_ps(b, top1);
  }
  alignas(16) float lanes[8];
  _mm_store_ps(lanes, top0);
  _mm_store_ps(lanes + 4, top1);
  float top = 0.0f;
  for (float l : lanes)
    if (l > top) top = l;
  for (const Iq& s : samples.subspan(k)) {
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
