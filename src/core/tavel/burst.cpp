/*
 * Keeps decoded burst records consistent: one function replaces the bits together with their
 * leading copy, the other orders records by position without disturbing ties.
 */
#include "core/tavel/burst.h"

#include <algorithm>
#include <utility>

namespace orvek::tavel {

void set_burst_bits(DecodedBurst& burst, std::vector<std::uint8_t> bits) {
  burst.bits = std::move(bits);
  // The length is taken after the move, so it describes the new bits; fewer than 256 are copied
  // whole.
  const std::size_t n = std::min(burst.bits.size(), kHeadBits);
  burst.head_bits.assign(burst.bits.begin(), burst.bits.begin() + static_cast<std::ptrdiff_t>(n));
}

void sort_bursts_by_position(std::vector<DecodedBurst>& bursts) {
  // The usual handful of records per block: straight insertion, no general sort.
  if (bursts.size() <= 20) {
    for (std::size_t i = 1; i < bursts.size(); ++i) {
      std::size_t j = i;
      while (j > 0 && bursts[j - 1].position > bursts[i].position) --j;
      // Moves record i down to place j and shifts those between up by one: positions 5, 9, 7
      // become 5, 7, 9. The strict comparison above stops at an equal position, which keeps ties
      // in order.
      if (j != i) std::rotate(bursts.begin() + static_cast<std::ptrdiff_t>(j), bursts.begin() + static_cast<std::ptrdiff_t>(i),
                              bursts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return;
  }
  std::stable_sort(bursts.begin(), bursts.end(),
                   [](const DecodedBurst& a, const DecodedBurst& b) { return a.position < b.position; });
}

}  // namespace orvek::tavel
