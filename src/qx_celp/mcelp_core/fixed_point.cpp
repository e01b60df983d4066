#include "qx_celp/mcelp_core/fixed_point.h"

#include <bit>

namespace orvek::qxcelp {

int norm_shift(int64_t v) {
  if (v <= 0) return 0;
  const int top = 63 - std::countl_zero(static_cast<uint64_t>(v));
  return 30 - top;
}

int16_t mantissa16(int64_t v) {
  if (v <= 0) return 0;
  return static_cast<int16_t>(shift_by(v, norm_shift(v)) >> 16);
}

namespace {

// floor(16383 * 32768 / m), with m the mantissa of |x|; 32736 for x = 0.
int32_t reciprocal16(int64_t magnitude) {
  if (magnitude == 0) return 32736;
  return (16383 * 32768) / mantissa16(magnitude);
}

}  // namespace

Reciprocal normalized_reciprocal(int64_t x) {
  const int64_t magnitude = x < 0 ? -x : x;
  const int32_t r = reciprocal16(magnitude) * 65536;
  return {x < 0 ? -r : r, norm_shift(magnitude) + 1};
}

int32_t fraction_divide(int64_t x, int16_t b) {
  const int64_t magnitude = x < 0 ? -x : x;
  // 1/m is about r16 / 2^29, so b * 2^(31+n) / m = b * r16 * 2^(n+2).
  const int64_t q = shift_by(int64_t{b} * reciprocal16(magnitude), norm_shift(magnitude) + 2);
  return sat32(x < 0 ? -q : q);
}

}  // namespace orvek::qxcelp
