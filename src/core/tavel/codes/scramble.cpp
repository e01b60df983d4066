/*
 * Generates the PN9 sequences that scramble and descramble slots, and applies one of them to a
 * slot's bits. One shift-register loop produces them all; they differ in start state and in how
 * runs are joined or rotated. Since scrambling is an XOR, applying the same sequence twice
 * restores the bits.
 */
#include "core/tavel/codes/scramble.h"

#include <algorithm>

namespace orvek::tavel {
namespace {

// Writes n PN9 bits into out and returns the register state afterwards.
std::uint16_t pn9_fill(std::uint16_t state, std::span<std::uint8_t> out) {
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(state & 1u);
    // Bits 4 and 8 of the old state feed the new low bit: state 481 emits 1 and becomes 451.
    state = static_cast<std::uint16_t>(((state << 1) & 0x1FFu) | (((state >> 4) ^ (state >> 8)) & 1u));
  }
  return state;
}

}  // namespace

std::vector<std::uint8_t> pn9_sequence(std::uint16_t state, unsigned n) {
  std::vector<std::uint8_t> out(n);
  pn9_fill(state, out);
  return out;
}

std::array<std::uint8_t, kSlotBits> single_pn9_sequence() {
  // seq481 rotated left by 82: the later slot's part first, in slot-position order.
  std::array<std::uint8_t, kSlotBits> seq481{};
  pn9_fill(481, seq481);
  std::array<std::uint8_t, kSlotBits> out{};
  std::rotate_copy(seq481.begin(), seq481.begin() + 82, seq481.end(), out.begin());
  return out;
}

std::array<std::uint8_t, kSlotBits> joined_pn9_sequence() {
  std::array<std::uint8_t, kSlotBits> out{};
  pn9_fill(108, std::span(out).first(262));
  pn9_fill(511, std::span(out).subspan(262));
  return out;
}

std::vector<std::uint8_t> descramble_uplink_bits(std::span<const std::uint8_t> bits) {
  std::vector<std::uint8_t> out(bits.begin(), bits.end());
  const auto seq = joined_pn9_sequence();
  // A shorter input is descrambled as far as it goes.
  const std::size_t n = std::min(out.size(), kSlotBits);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((out[i] & 1u) ^ seq[i]);
  return out;
}

}  // namespace orvek::tavel
