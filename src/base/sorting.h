#pragma once
// Stable sorting as the decoder uses it everywhere: short lists by straight insertion, longer ones by
// std::stable_sort with the same ordering, so results are identical however long the list is.

#include <algorithm>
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

}  // namespace orvek
