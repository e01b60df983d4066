#pragma once
// Sync correlation of a slot's hard quadrant decisions: finds the rotation (and mirroring) that best matches
// the three sync fields, then derotates every symbol and turns the slot into its data bits.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orvek::tavel {

struct SyncCorrelation {
  std::uint64_t score = 0;                        // matching sync symbols, 0..24
  std::array<std::uint8_t, 3> subframes{0, 0, 1};  // the normal slot's training patterns per block
  std::vector<std::uint8_t> bits;                  // data bits of the transformed symbols
};

// symbols: one slot, values 0..3, at least 151 symbols (all three sync fields); fewer is a broken invariant.
SyncCorrelation correlate_sync(std::span<const std::uint8_t> symbols);

}  // namespace orvek::tavel
