/*
 * Converts between slot bits held one per byte and packed bytes, integers or hex text, in either
 * bit order. The readers all fetch through one bounds-checked helper, so a range running past the
 * input is filled out with 0 bits instead of failing. Nothing is shared between calls.
 */
#include "core/tavel/datalink/codes/bits.h"

namespace orvek::datalink {

namespace {

// Bit start+offset, written so that a huge start cannot wrap around.
inline std::uint8_t bit_from(BitSpan bits, std::size_t start, std::size_t offset) {
  if (start >= bits.size() || offset >= bits.size() - start) return 0;
  return static_cast<std::uint8_t>(bits[start + offset] & 1u);
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void pack_bits_into(BitSpan bits, std::size_t start, std::span<std::uint8_t> out) {
  for (std::size_t j = 0; j < out.size(); ++j) {
    unsigned v = 0;
    // The bits 1,0,0,0,0,0,0,0 give 0x01 here but 0x80 in pack_msb_bytes_into, so the two are not
    // interchangeable.
    for (unsigned b = 0; b < 8; ++b) v |= static_cast<unsigned>(bit_from(bits, start, 8 * j + b)) << b;
    out[j] = static_cast<std::uint8_t>(v);
  }
}

std::vector<std::uint8_t> pack_bits(BitSpan bits, std::size_t start, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  pack_bits_into(bits, start, out);
  return out;
}

void pack_msb_bytes_into(BitSpan bits, std::size_t start, std::span<std::uint8_t> out) {
  for (std::size_t j = 0; j < out.size(); ++j) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) v = (v << 1) | bit_from(bits, start, 8 * j + b);
    out[j] = static_cast<std::uint8_t>(v);
  }
}

void unpack_msb_bytes(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> bits, std::size_t start) {
  for (std::size_t j = 0; j < bytes.size(); ++j)
    for (unsigned b = 0; b < 8; ++b) {
      const std::size_t at = 8 * j + b;
      // Positions only grow, so the first one past the end finishes the job; a byte may be left
      // partly written.
      if (start >= bits.size() || at >= bits.size() - start) return;
      bits[start + at] = static_cast<std::uint8_t>((bytes[j] >> (7 - b)) & 1u);
    }
}

std::uint64_t msb_value(BitSpan bits, std::size_t start, unsigned width) {
  std::uint64_t v = 0;
  // A width above 64 stops after 64 bits, before the first ones could be shifted out.
  for (unsigned b = 0; b < width && b < 64; ++b) v = (v << 1) | bit_from(bits, start, b);
  return v;
}

std::string bits_to_hex(BitSpan bits) {
  std::string out;
  out.reserve((bits.size() + 3) / 4);
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    unsigned d = 0;
    // The three bits 1,0,1 read as 1010 and give "a".
    for (unsigned b = 0; b < 4; ++b) d = (d << 1) | bit_from(bits, i, b);
    out.push_back(kHexDigits[d]);
  }
  return out;
}

}  // namespace orvek::datalink
