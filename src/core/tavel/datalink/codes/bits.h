#pragma once
// Hard bits as the slot decoder hands them over: one bit per byte, only bit 0 of each byte counts. Bits are
// numbered from 0 at the start of the slot; a bit at or past the end of a sequence reads as 0, so every
// reader here is total and never looks past the end of its input.
//
// Fields are read in two orders:
//   packed bytes     byte j holds bits start+8j .. start+8j+7, the first of them least significant;
//   MSB-first value  the first bit is the most significant bit of the value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvek::datalink {

using BitSpan = std::span<const std::uint8_t>;

// Bit i of the sequence (0 or 1); 0 at or past the end.
inline std::uint8_t bit_at(BitSpan bits, std::size_t i) {
  return i < bits.size() ? static_cast<std::uint8_t>(bits[i] & 1u) : std::uint8_t{0};
}

// Packs out.size() bytes from bits start, start+1, ... (first bit least significant). Allocates nothing.
void pack_bits_into(BitSpan bits, std::size_t start, std::span<std::uint8_t> out);

// `count` packed bytes starting at bit `start`.
std::vector<std::uint8_t> pack_bits(BitSpan bits, std::size_t start, std::size_t count);

// Packs out.size() bytes of eight MSB-first bits each from bits start, start+1, ...
void pack_msb_bytes_into(BitSpan bits, std::size_t start, std::span<std::uint8_t> out);

// Writes each byte as eight MSB-first bits (0 or 1) at bits start, start+1, ...; bits past the end of the
// sequence are not written.
void unpack_msb_bytes(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> bits, std::size_t start);

// The MSB-first value of `width` bits (0..64) starting at bit `start`.
std::uint64_t msb_value(BitSpan bits, std::size_t start, unsigned width);

// One lower-case hexadecimal digit per four bits, first bit most significant; a short last group is padded
// with 0 bits, so n bits give ceil(n / 4) digits.
std::string bits_to_hex(BitSpan bits);

}  // namespace orvek::datalink
