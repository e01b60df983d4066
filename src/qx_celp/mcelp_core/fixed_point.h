#pragma once
// Fixed-point primitives of the speech decoder: saturation, normalisation and the two division routines.
// Sums are formed exactly in 64 bits and saturated once where the codec saturates, which is what a 40-bit
// accumulator gives for the sums this codec forms.

#include <cstdint>

namespace orvek::qxcelp {

inline int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

inline int16_t sat16(int64_t v) {
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(v);
}

// Keeps the low 16 bits, as a 16-bit register does.
inline int16_t wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Upper 16 bits of a 32-bit value, as signed.
inline int16_t hi16(int32_t v) { return static_cast<int16_t>(v >> 16); }

// sat32(v + 2^15) >> 16: a value standing for v / 65536 rounded (halves up) to 16 bits.
inline int16_t round16(int64_t v) { return static_cast<int16_t>(sat32(v + 32768) >> 16); }

// Left shift that brings the highest set bit of a positive value to bit 30; negative for values of 2^31 and
// more (a right shift). 0 for v <= 0.
int norm_shift(int64_t v);

// Upper 16 bits of v shifted by norm_shift(v): 16384..32767 for v > 0.
int16_t mantissa16(int64_t v);

// Shifts left by s (or right by -s) without saturation; the caller keeps the result in range.
inline int64_t shift_by(int64_t v, int s) { return s >= 0 ? v * (int64_t{1} << s) : v >> (-s); }

struct Reciprocal {
  int32_t r;  // about 2^31 * 16384 / mantissa(|x|), in the upper 16 bits, negated for x < 0
  int e;      // norm(|x|) + 1, so that 1/|x| is about (r / 2^31) * 2^(e - 31)
};

// Reciprocal of a signed 40-bit value from the 16383/m quotient of its mantissa; x = 0 gives r = 32736 * 2^16,
// e = 1.
Reciprocal normalized_reciprocal(int64_t x);

// b / x as a 32-bit value with x read in Q31 and b in Q15 (so the result is in Q31), from the same 16383/m
// quotient: truncated and slightly below the exact value; saturated; negated for x < 0.
int32_t fraction_divide(int64_t x, int16_t b);

}  // namespace orvek::qxcelp
