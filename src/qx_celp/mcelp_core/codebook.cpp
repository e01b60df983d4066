/*
 * Decodes a fixed-codebook index into an 80-sample code vector. The index range is cut into
 * consecutive runs: those in kModes place two or three signed 20-sample shapes, and the last one
 * sums two table rows of signed unit pulses. Both paths add into a zeroed vector, so overlapping
 * pulses accumulate with 16-bit wrap-around.
 */
#include "qx_celp/mcelp_core/codebook.h"

#include <algorithm>

#include "qx_celp/mcelp_core/fixed_point.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {

namespace {

constexpr int kLastIndex = 65431;
constexpr int kUnitPulseStart = 49048;
constexpr int16_t kUnitPulse = 8192;

struct Mode {
  int start;
  int pulses;
  std::array<int, 3> radices;
  std::array<int, 3> shapes;
};

// A run spans 2^pulses times the product of its radices, which fixes the next start: 8 * 8 * 16 *
// 16 = 16384 for mode 0, and 45568 + 4 * 30 * 29 = 49048 for the last.
constexpr std::array<Mode, 5> kModes{{
    {0, 3, {8, 16, 16}, {0, 1, 2}},
    {16384, 3, {8, 16, 16}, {3, 4, 5}},
    {32768, 2, {40, 40, 0}, {6, 7, 0}},
    {39168, 2, {40, 40, 0}, {8, 9, 0}},
    {45568, 2, {30, 29, 0}, {10, 11, 0}},
}};

int pulse_position(int mode, int pulse, int digit) {
  switch (mode) {
    case 0:
      if (pulse == 0) return 5 * digit;
      return 5 * (digit / 2) + (pulse == 1 ? 1 : 3) + digit % 2;
    case 1:
      if (pulse == 0) return 10 * digit;
      return 10 * (digit / 2) + (pulse == 1 ? 2 : 6) + 2 * (digit % 2);
    default:
      return 2 * digit + pulse;
  }
}

void add_shape(std::array<int16_t, 80>& v, int position, const std::array<int16_t, 20>& shape, bool added) {
  const int n = std::min(20, 80 - position);
  for (int k = 0; k < n; ++k) {
    const int32_t s = shape[k];
    v[position + k] = wrap16(int32_t{v[position + k]} + (added ? s : -s));
  }
}

void add_unit_pulse(std::array<int16_t, 80>& v, int entry) {
  // Entries are one-based so that the sign is usable at sample 0: -5 subtracts at sample 4. An
  // entry of 0 would index before the vector.
  const int position = (entry < 0 ? -entry : entry) - 1;
  v[position] = wrap16(int32_t{v[position]} + (entry > 0 ? kUnitPulse : -kUnitPulse));
}

}  // namespace

CodeVector decode_fixed_codebook(uint16_t index) {
  CodeVector out;
  const int i = std::min<int>(index, kLastIndex);
  if (i >= kUnitPulseStart) {
    const int d = i - kUnitPulseStart;
    out.mode = 5;
    for (int8_t e : tables::pulse_rows_a[d >> 7]) add_unit_pulse(out.samples, e);
    for (int8_t e : tables::pulse_rows_b[d & 127]) add_unit_pulse(out.samples, e);
    return out;
  }
  int mode = 4;
  while (i < kModes[mode].start) --mode;
  const Mode& m = kModes[mode];
  out.mode = mode;
  const int d = i - m.start;
  // Low bits are the signs, the rest a mixed-radix number with the last pulse's digit lowest.
  // Index 40000 is mode 3 with d = 832: both signs negative, 208 = 5 * 40 + 8, positions 10 and
  // 17.
  int rest = d >> m.pulses;
  std::array<int, 3> digits{};
  for (int p = m.pulses - 1; p >= 0; --p) {
    digits[p] = rest % m.radices[p];
    rest /= m.radices[p];
  }
  for (int p = 0; p < m.pulses; ++p) {
    add_shape(out.samples, pulse_position(mode, p, digits[p]), tables::pulse_shapes[m.shapes[p]], (d >> p) & 1);
  }
  return out;
}

}  // namespace orvek::qxcelp
