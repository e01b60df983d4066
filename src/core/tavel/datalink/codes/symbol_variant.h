#pragma once
// Symbol-level views of a slot's hard bits. A receiver that locked on a rotated or mirrored constellation sees
// every dibit mapped through the same transform; the variants undo those, and the word assembly gathers the
// bits of a word that straddles two slots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvek::datalink {

// Applies one constellation transform to every bit pair (Gray-mapped symbol v, then "inv2" 2 - v, "rot1" v + 1,
// "rot3" v - 1, "rot2" v ^ 2, "inv0" -v, "inv1" 1 - v, "inv3" 3 - v, all mod 4). "id" and unknown labels leave
// v as it is. Only the lowest bit of each input byte is read; a trailing odd byte is copied unchanged.
std::vector<std::uint8_t> apply_symbol_variant(std::span<const std::uint8_t> bits, std::string_view variant);

// A word straddling two slots starts kStraddleHeadBits before the end of the earlier slot.
inline constexpr std::size_t kStraddleSlotBits = 336;
inline constexpr std::size_t kStraddleHeadBits = 82;
inline constexpr std::size_t kStraddleFirstBit = kStraddleSlotBits - kStraddleHeadBits;  // 254
inline constexpr std::size_t kStraddleWordBits = 224;

// The 28 bytes of a word that straddles two slots: bits 254..335 of the first slot, then bits 0..141 of the
// second (224 bits, missing bits read as 0, lowest bit of each byte used), packed least significant bit first,
// with byte 0 XORed with 0xA2 (where the whole-slot and the link-block scrambling differ).
std::array<std::uint8_t, 28> assemble_word_bytes(std::span<const std::uint8_t> first,
                                                 std::span<const std::uint8_t> second);

}  // namespace orvek::datalink
