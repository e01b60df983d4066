/*
 * Gathers the scattered bits of one coded frame into the parameters of its two half frames. One
 * set of position lists serves both halves, with `field` shifting the positions for the second.
 */
#include "qx_celp/bits.h"

#include <initializer_list>

namespace orvek::qxcelp {

namespace {

// Reads a field of the first half frame's bit positions (most significant first); the second half frame's
// bits sit 20 further below bit 80 and 39 further from bit 80 on.
uint32_t field(std::span<const uint8_t, kFrameBits> bits, int half, std::initializer_list<int> positions) {
  uint32_t v = 0;
  for (int pos : positions) {
    // For the second half, position 6 becomes 26, 59 becomes 79, 80 becomes 119 and 118 becomes
    // 157, so the halves share no bit.
    if (half == 1) pos += pos < 80 ? 20 : 39;
    // Only the lowest bit of each input byte counts. Bits 1, 0, 1 at the listed positions give 5,
    // so the order of a list matters as much as its members.
    v = (v << 1) | (bits[pos] & 1u);
  }
  return v;
}

}  // namespace

std::array<HalfFrameParams, 2> unpack_frame(std::span<const uint8_t, kFrameBits> bits) {
  std::array<HalfFrameParams, 2> out{};
  for (int h = 0; h < 2; ++h) {
    HalfFrameParams& p = out[h];
    const uint32_t fcb1 = field(bits, h, {98, 99, 47, 45, 6, 4, 46, 44, 11, 9, 51, 49, 10, 8, 50, 48});
    const uint32_t fcb2 = field(bits, h, {110, 111, 55, 53, 14, 12, 54, 52, 19, 17, 59, 57, 18, 16, 58, 56});
    // Each list holds 16 positions, so the two words fill the 32 bits without overlap.
    p.fixed_codebook_word = fcb1 | (fcb2 << 16);
    p.gain_index_a = {static_cast<uint8_t>(field(bits, h, {100, 101, 102})),
                      static_cast<uint8_t>(field(bits, h, {112, 113, 114}))};
    p.gain_index_b = {static_cast<uint8_t>(field(bits, h, {103, 104, 105, 106})),
                      static_cast<uint8_t>(field(bits, h, {115, 116, 117, 118}))};
    p.predictor_switch = static_cast<uint8_t>(field(bits, h, {80}));
    p.lsf_index1 = static_cast<uint8_t>(field(bits, h, {81, 82, 83, 84, 85, 86, 87}));
    p.lsf_index2 = static_cast<uint8_t>(field(bits, h, {88, 89, 90, 91, 3, 1}));
    p.lsf_index3 = static_cast<uint8_t>(field(bits, h, {43, 41, 2, 0, 42, 40}));
    p.pitch_index = static_cast<uint8_t>(field(bits, h, {92, 93, 94, 95, 96, 97, 7, 5}));
    p.relative_pitch_index = static_cast<uint8_t>(field(bits, h, {107, 108, 109, 15, 13}));
  }
  return out;
}

}  // namespace orvek::qxcelp
