#pragma once
// A double as a count or a frequency in 64 bits: toward zero, negative and NaN give 0, 2^64 and above saturate.

#include <cstdint>
#include <limits>

namespace orvek {

inline std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;  // negative or not a number
  // 2^64 is the first double above every u64.
  if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace orvek
