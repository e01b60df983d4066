#include "qx_celp/mcelp_core/pitch.h"

#include <array>

#include "qx_celp/mcelp_core/fixed_point.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {

namespace {

// Filter phase and base offset of a lag: a positive fraction reads one sample further back.
struct LagTap {
  int phase;
  int back;
};

LagTap lag_tap(PitchLag lag) {
  int phase = -lag.fraction;
  int back = lag.lag;
  if (phase < 0) {
    phase += 3;
    back += 1;
  }
  return {phase, back};
}

}  // namespace

PitchLag decode_pitch_lag(int pitch_index) {
  if (pitch_index <= 196) {
    const int lag = (pitch_index + 2) / 3 + 19;
    return {lag, pitch_index - 3 * lag + 58};
  }
  return {pitch_index - 112, 0};
}

PitchLag decode_relative_lag(int relative_index, int first_lag) {
  int t_min = first_lag - 5 >= 21 ? first_lag - 5 : 20;
  if (t_min + 9 >= 144) t_min = 134;
  const int q = (relative_index + 2) / 3;
  return {q - 1 + t_min, relative_index - 3 * q + 1};
}

namespace {

// The 20 taps of each filter phase in the order of the samples buf[base - 9 .. base + 10] they weigh, so that
// one interpolated sample is a plain dot product.
using PhaseTaps = std::array<std::array<int16_t, 20>, 3>;

PhaseTaps make_phase_taps() {
  PhaseTaps taps{};
  for (int phase = 0; phase < 3; ++phase) {
    for (int i = 0; i < 10; ++i) {
      taps[phase][9 - i] = tables::inter_3l[phase + 3 * i];
      taps[phase][10 + i] = tables::inter_3l[3 - phase + 3 * i];
    }
  }
  return taps;
}

const PhaseTaps kPhaseTaps = make_phase_taps();

}  // namespace

int64_t interpolate_lag_sample(const int16_t* buf, int base, int filter_phase) {
  const int16_t* x = buf + base - 9;
  const auto& w = kPhaseTaps[filter_phase];
  // The absolute taps of a phase sum to less than 2^16, so 32 bits hold the sum of 16-bit samples exactly.
  int32_t s = 0;
  for (int j = 0; j < 20; ++j) s += int32_t{x[j]} * w[j];
  return int64_t{s} * 2;
}

void adaptive_codebook(int16_t* exc, PitchLag lag) {
  const LagTap tap = lag_tap(lag);
  for (int n = 0; n < 80; ++n) {
    exc[n] = round16(interpolate_lag_sample(exc, n - tap.back, tap.phase));
  }
}

void sharpen_code_vector(std::span<int16_t, 80> code, PitchLag lag, int16_t gain) {
  const int first = lag.lag - 10 + (lag.fraction > 0 ? 1 : 0);
  if (first > 79) return;
  constexpr int kLead = 21;
  std::array<int16_t, kLead + 80> work{};
  for (int n = 0; n < 80; ++n) work[kLead + n] = code[n];
  const LagTap tap = lag_tap(lag);
  for (int n = first < 0 ? 0 : first; n < 80; ++n) {
    const int64_t s = interpolate_lag_sample(work.data(), kLead + n - tap.back, tap.phase);
    const int16_t add = static_cast<int16_t>((int64_t{gain} * s + (int64_t{1} << 29)) >> 30);
    code[n] = wrap16(int32_t{code[n]} + add);
    work[kLead + n] = code[n];
  }
}

}  // namespace orvek::qxcelp
