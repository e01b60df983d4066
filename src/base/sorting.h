#pragma once
// Stable sorting as the decoder uses it everywhere: short lists by straight insertion, longer ones by
// std::stable_sort with the same ordering, so results are identical however long the list is.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstddef>
#include <iterator>

namespace orvek {

template <typename It, typename Less>
void stable_sort_small(It first, It last, Less less) {
  const auto n = std::distance(first, last);
  if (n <= 20) {
    for (It i = first; i != last; ++i) {
      auto v = std::move(*i);
      It j = i;
      while (j != first) {
        It k = std::prev(j);
        if (!less(v, *k)) break;
        *j = std::move(*k);
        j = k;
      }
      *j = std::move(v);
    }
    return;
  }
  std::stable_sort(first, last, less);
}

// IEEE total order (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN), as a sort key of the same width.
inline std::int32_t total_order_key(float f) {
  const auto i = std::bit_cast<std::int32_t>(f);
  return i < 0 ? i ^ 0x7fffffff : i;
}
inline std::int64_t total_order_key(double f) {
  const auto i = std::bit_cast<std::int64_t>(f);
  return i < 0 ? i ^ 0x7fffffffffffffff : i;
}
template <std::floating_point F>
bool total_order_less(F a, F b) {
  return total_order_key(a) < total_order_key(b);
}

}  // namespace orvek
