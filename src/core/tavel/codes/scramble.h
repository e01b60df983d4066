#pragma once
// PN9 scrambling of the air interface. Transmitters XOR every slot's bits with PN9 (x^9 + x^5 + 1, read from
// the register's low end); the receiver removes the very same sequence.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvek::tavel {

inline constexpr std::size_t kSlotBits = 336;

// n output bits of the PN9 register started at `state` (1..511; 0 stays 0 and gives zeros).
std::vector<std::uint8_t> pn9_sequence(std::uint16_t state, unsigned n);

// Scrambling of a straddling link block, indexed by slot bit position: positions 0..253 belong to the later slot,
// 254..335 to the earlier one. In link-bit order it is simply PN9 from state 481.
std::array<std::uint8_t, kSlotBits> single_pn9_sequence();

// Scrambling of one whole slot (uplink slots and descrambled downlink slots). Equals the single sequence except
// at positions 255, 259 and 261.
std::array<std::uint8_t, kSlotBits> joined_pn9_sequence();

// out[i] = (in[i] & 1) ^ joined[i] for i < 336; bytes past 336 are copied as they are.
std::vector<std::uint8_t> descramble_uplink_bits(std::span<const std::uint8_t> bits);

}  // namespace orvek::tavel
