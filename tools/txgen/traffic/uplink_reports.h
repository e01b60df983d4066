#pragma once
// Uplink slots built from the rules the decoder inverts: fields written into descrambled bits, the outer-coded
// link word sealed, the whole slot scrambled, link blocks across two slots sealed with their parity, and the
// bits turned the way a receiver locked on a rotated or mirrored constellation would deliver them.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/datalink/codes/symbol_variant.h"
#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/uplink_state.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::txgen::traffic {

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
  return static_cast<std::uint16_t>(0xB093 ^ datalink::msb_value(j, 174, 16));
}

// A valid outer word in bits 142..253: payload from bits 142..173 as they stand, then `id`.
inline void seal_outer(Bits& d, std::uint16_t id) {
  const datalink::OuterWord w0 = datalink::outer_word_of(d);
  const std::uint8_t payload[4] = {w0[0], w0[1], w0[2], w0[3]};
  datalink::store_outer_word(d, datalink::outer_encode(payload, id));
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

inline datalink::PhaseMap inverse(datalink::PhaseMap m) {
  if (m == datalink::PhaseMap::rot1) return datalink::PhaseMap::rot3;
  if (m == datalink::PhaseMap::rot3) return datalink::PhaseMap::rot1;
  return m;  // the others are their own inverse
}

// What a receiver delivers when its constellation is turned so that map `m` undoes it.
inline Bits on_air(const Bits& raw, datalink::PhaseMap m) { return datalink::apply_symbol_variant(raw, datalink::to_string(inverse(m))); }

inline datalink::SlotBits slot(Bits bits, std::uint64_t position, float quality = 1.0f) {
  return datalink::SlotBits{std::move(bits), position, quality};
}

// --- messages (descrambled bits) -----------------------------------------------------------------------

// 2024-05-01T12:34:56+09:00 as Unix time.
inline constexpr double kDataTime = 1714534496.0;

// A report: zone and radio number in the packed bytes at 142 (which also make the record key and id14), the
// formation byte at 302, the A->B link word sealed under the identifier that reads 0xB093 on air.
inline Bits a_desc(unsigned zone, unsigned radio, std::uint8_t formation = 0x12) {
  Bits d = zero_slot();
  const unsigned u = zone << 13 | radio;
  put_packed(d, 142, {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
  put_packed(d, 302, {formation});
  seal_outer(d, a_identifier());
  return d;
}

struct BFields {
  std::array<std::uint8_t, 6> time{0x24, 0x05, 0x01, 0x12, 0x34, 0x56};
  std::array<std::uint8_t, 4> train{3, 0x12, 0x34, 13};  // kind 3 ("回"), 1234M
  std::array<std::uint8_t, 2> cab{0x00, 0x81};
  std::array<std::uint8_t, 2> class_code{0x00, 0x12};
  std::uint32_t position = 12345;
};

// B report: data-time report marker, time, cab state, train number, class code; position counter at 278.
inline Bits b_desc(const BFields& f = {}) {
  Bits d = zero_slot();
  put_packed(d, 6, {0x35, 0x01, 0x01});
  for (std::size_t i = 0; i < 6; ++i) put_packed(d, 30 + 8 * i, {f.time[i]});
  put_packed(d, 78, {f.cab[0], f.cab[1]});
  put_packed(d, 94, {f.train[0], f.train[1], f.train[2], f.train[3]});
  put_packed(d, 126, {f.class_code[0], f.class_code[1]});
  put_packed(d, 278, {static_cast<std::uint8_t>(f.position >> 24), static_cast<std::uint8_t>(f.position >> 16),
                      static_cast<std::uint8_t>(f.position >> 8), static_cast<std::uint8_t>(f.position)});
  return d;
}

// C report: the 17 bytes at bit 6. Bytes 15..16 are filled with the sum check over P, the boundary byte and
// the B slot `b` (descrambled, as both link blocks leave it) unless `fix_sum` is false.
inline Bits c_desc(std::array<std::uint8_t, 17> P, const Bits& b, bool fix_sum = true, int sum_offset = 0) {
  Bits d = zero_slot();
  for (std::size_t i = 0; i < 17; ++i) put_packed(d, 6 + 8 * i, {P[i]});
  if (fix_sum) {
    std::array<std::uint8_t, 17> px{};
    datalink::pack_bits_into(b, 6, px);
    std::array<std::uint8_t, 10> tx{};
    datalink::pack_bits_into(b, 254, tx);
    unsigned sum = (b[334] & 1u) | (b[335] & 1u) << 1;
    for (unsigned k = 0; k < 6; ++k) sum |= static_cast<unsigned>(d[k]) << (2 + k);
    for (std::size_t i = 0; i <= 14; ++i) sum += P[i];
    for (std::size_t i = 3; i <= 16; ++i) sum += px[i];
    for (std::size_t i = 2; i <= 9; ++i) sum += tx[i];
    sum = (sum + static_cast<unsigned>(sum_offset)) & 0xFFFF;
    put_packed(d, 126, {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)});
  }
  return d;
}

// The three raw slots of an A/B/C report with both link blocks sealed.
struct Report {
  Bits a, b, c;
};

inline Report report_raw(const Bits& a_d, const Bits& b_d, std::array<std::uint8_t, 17> P, int sum_offset = 0) {
  Report r{scramble(a_d), scramble(b_d), {}};
  seal_link(r.a, r.b);
  r.c = scramble(c_desc(P, scramble(r.b), true, sum_offset));
  seal_link(r.b, r.c);
  return r;
}

// The worked example: 12 cars of series 0xBF, load 755 (85 %), green class 2, two stations without names.
inline constexpr std::array<std::uint8_t, 17> kExampleC{0xBF, 0xC2, 0xF3, 0x50, 0x07, 0x01, 0x4A, 0x0B, 0x01,
                                                        0x4A, 0x0C, 0x05, 0x03, 0, 0, 0, 0};

}  // namespace orvek::txgen::traffic
