#pragma once
// Uplink slots built from the rules the decoder inverts: fields written into descrambled bits, the outer-coded
// link word sealed, the whole slot scrambled, link blocks across two slots sealed with their parity, and the
// bits turned the way a receiver locked on a rotated or mirrored constellation would deliver them.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/tavel/datalink/bits.h"
#include "core/tavel/datalink/outer.h"
#include "core/tavel/datalink/symbol_variant.h"
#include "core/tavel/datalink/uplink_state.h"
#include "core/tavel/link_fec.h"
#include "core/tavel/scramble.h"

namespace orvek::datalink::testing {

using Bits = std::vector<std::uint8_t>;

inline Bits zero_slot() { return Bits(336, 0); }

inline void put_msb(Bits& b, std::size_t a, unsigned width, std::uint64_t v) {
  for (unsigned i = 0; i < width; ++i) b[a + i] = static_cast<std::uint8_t>(v >> (width - 1 - i) & 1u);
}

inline void put_packed(Bits& b, std::size_t a, std::initializer_list<std::uint8_t> bytes) {
  std::size_t j = 0;
  for (std::uint8_t byte : bytes) {
    for (unsigned k = 0; k < 8; ++k) b[a + 8 * j + k] = static_cast<std::uint8_t>(byte >> k & 1u);
    ++j;
  }
}

// Scrambling and descrambling of a whole slot are the same XOR.
inline Bits scramble(const Bits& d) { return tavel::descramble_uplink_bits(d); }

// The identifier that makes the raw slot-type field read 0xB093.
inline std::uint16_t a_identifier() {
  const auto j = tavel::joined_pn9_sequence();
  return static_cast<std::uint16_t>(0xB093 ^ msb_value(j, 174, 16));
}

// A valid outer word in bits 142..253: payload from bits 142..173 as they stand, then `id`.
inline void seal_outer(Bits& d, std::uint16_t id) {
  const OuterWord w0 = outer_word_of(d);
  const std::uint8_t payload[4] = {w0[0], w0[1], w0[2], w0[3]};
  store_outer_word(d, outer_encode(payload, id));
}

// Rewrites the later raw slot's bits 142..253 (the block's CRC and parity) so that the link block of the two
// raw slots checks; the data bits (earlier 254..335, later 0..141) stay as they are.
inline void seal_link(const Bits& earlier_raw, Bits& later_raw) {
  const auto single = tavel::single_pn9_sequence();
  tavel::LinkBits link{};
  for (std::size_t i = 0; i < 336; ++i) {
    const std::size_t j = i < 82 ? 254 + i : i - 82;
    link[i] = static_cast<std::uint8_t>((i < 82 ? earlier_raw[j] : later_raw[j]) ^ single[j]);
  }
  const auto bytes = tavel::pack_link_bits(link);
  std::array<std::uint8_t, 28> data{};
  std::copy_n(bytes.begin(), 28, data.begin());
  const auto air = tavel::link_air_bits(tavel::encode_link_block(data));
  for (std::size_t j = 142; j < 254; ++j) later_raw[j] = air[82 + j];
}

inline PhaseMap inverse(PhaseMap m) {
  if (m == PhaseMap::rot1) return PhaseMap::rot3;
  if (m == PhaseMap::rot3) return PhaseMap::rot1;
  return m;  // the others are their own inverse
}

// What a receiver delivers when its constellation is turned so that map `m` undoes it.
inline Bits on_air(const Bits& raw, PhaseMap m) { return apply_symbol_variant(raw, to_string(inverse(m))); }

}  // namespace orvek::datalink::testing
