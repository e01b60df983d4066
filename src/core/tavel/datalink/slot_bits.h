#pragma once
// One burst as the data link receives it, and the pairing rule that ties two bursts into a link block.

#include <cstdint>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/codes/link_fec.h"

namespace orvek::datalink {

using tavel::kSlotUnits;  // one slot, in 4-sample units
inline constexpr std::size_t kFullSlotBits = tavel::kSlotBits;

struct SlotBits {
  std::vector<std::uint8_t> bits;  // one hard bit per byte (0 or 1); a data burst has 336
  std::uint64_t position = 0;      // stream position, 4-sample units
  float quality = 0.0f;            // the slot decoder's match score, 0..1 (1.0: every reference bit agreed)

  bool operator==(const SlotBits&) const = default;
};

// |later - (earlier + offset)| <= tolerance without wrapping near the top of the 64-bit range.
inline bool position_near(std::uint64_t earlier, std::uint64_t offset, std::uint64_t later, std::uint64_t tolerance) {
  const auto expected = static_cast<unsigned __int128>(earlier) + offset;
  const auto actual = static_cast<unsigned __int128>(later);
  return (actual > expected ? actual - expected : expected - actual) <= tolerance;
}

// The later slot lies one slot (384 +- 3 units) after the earlier one.
inline bool slot_follows(const SlotBits& earlier, const SlotBits& later) {
  return position_near(earlier.position, kSlotUnits, later.position, 3);
}

inline tavel::LinkSlot link_slot(const SlotBits& s) { return tavel::LinkSlot{s.bits, s.position}; }

// The link block of two slots (earlier bits 254..335, later bits 0..253) checks, whatever their positions.
// Either slot shorter than 336 bits: false.
bool pair_link_passes(const std::vector<std::uint8_t>& earlier, const std::vector<std::uint8_t>& later);

}  // namespace orvek::datalink
