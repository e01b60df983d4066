/*
 * Rewrites a slot's hard bits dibit by dibit under a named constellation transform, and separately
 * packs a word that straddles two slots into 28 bytes.
 */
#include "core/tavel/datalink/codes/symbol_variant.h"

namespace orvek::datalink {
namespace {

// Gray map: bits (first, second) -> symbol, and back.
constexpr std::array<std::uint8_t, 4> kBitsToSymbol{0, 1, 3, 2};  // index = first * 2 + second
constexpr std::array<std::uint8_t, 4> kSymbolToBits{0, 1, 3, 2};  // symbol -> first * 2 + second

// Results may leave 0..3, for example -v gives -3 for v = 3; the caller masks with 3, so -3
// becomes 1.
int transform(std::string_view variant, int v) {
  if (variant == "inv2") return 2 - v;
  if (variant == "rot1") return v + 1;
  if (variant == "rot3") return v - 1;
  if (variant == "rot2") return v ^ 2;
  if (variant == "inv0") return -v;
  if (variant == "inv1") return 1 - v;
  if (variant == "inv3") return 3 - v;
  return v;
}

}  // namespace

std::vector<std::uint8_t> apply_symbol_variant(std::span<const std::uint8_t> bits, std::string_view variant) {
  std::vector<std::uint8_t> out(bits.begin(), bits.end());
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    const int v = kBitsToSymbol[((bits[i] & 1u) << 1) | (bits[i + 1] & 1u)];
    // Bits 1,0 are symbol 3; "rot1" makes 4, the mask makes 0, and the pair becomes 0,0. The
    // unsigned cast gives negative results their mod 4 value.
    const auto pair = kSymbolToBits[static_cast<unsigned>(transform(variant, v)) & 3u];
    out[i] = static_cast<std::uint8_t>(pair >> 1);
    out[i + 1] = static_cast<std::uint8_t>(pair & 1u);
  }
  return out;
}

std::array<std::uint8_t, 28> assemble_word_bytes(std::span<const std::uint8_t> first,
                                                 std::span<const std::uint8_t> second) {
  static_assert(kStraddleWordBits == 28 * 8);
  std::array<std::uint8_t, 28> out{};
  for (std::size_t i = 0; i < kStraddleWordBits; ++i) {
    std::uint8_t bit = 0;
    if (i < kStraddleHeadBits) {
      const std::size_t p = kStraddleFirstBit + i;
      if (p < first.size()) bit = first[p] & 1u;
    } else {
      const std::size_t p = i - kStraddleHeadBits;
      // Index 82 is the second slot's bit 0 and lands in bit 2 of byte 10.
      if (p < second.size()) bit = second[p] & 1u;
    }
    out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bit << (i % 8)));
  }
  out[0] ^= 0xA2;
  return out;
}

}  // namespace orvek::datalink
