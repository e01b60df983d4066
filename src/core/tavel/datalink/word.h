#pragma once
// The 28-byte link word of a slot pair and the byte texts shown in records.
//
// Downlink word, as the SDU reassembly and the downlink parser read it:
//   byte 0      high nibble: slot number, ((byte0 >> 4) + 11) mod 16
//   bytes 1..2  address
//   byte 3      segment header
//   bytes 4..27 segment data

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvek::datalink {

inline constexpr std::size_t kLinkWordBytes = 28;
using LinkWord = std::array<std::uint8_t, kLinkWordBytes>;

// Slot number carried in the high nibble of a downlink word's byte 0.
constexpr std::uint8_t word_slot_number(std::uint8_t byte0) {
  return static_cast<std::uint8_t>(((byte0 >> 4) + 11) % 16);
}

// Two lower-case hexadecimal digits per byte, no separator; empty input gives the empty text.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvek::datalink
