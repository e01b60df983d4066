#pragma once
// Parameters of one 160-sample half frame, as unpacked from a voice frame.

#include <array>
#include <cstdint>

namespace orvek::qxcelp {

struct HalfFrameParams {
  uint32_t fixed_codebook_word = 0;  // bits 0..15: subframe 1 index, bits 16..31: subframe 2 index
  std::array<uint8_t, 2> gain_index_a{};  // 3 bits each, high part of the joint gain index
  std::array<uint8_t, 2> gain_index_b{};  // 4 bits each, low part
  uint8_t predictor_switch = 0;           // 1 bit
  uint8_t lsf_index1 = 0;                 // 7 bits, first-stage row
  uint8_t lsf_index2 = 0;                 // 6 bits, second-stage row for LSF 1..5
  uint8_t lsf_index3 = 0;                 // 6 bits, second-stage row for LSF 6..10
  uint8_t pitch_index = 0;                // 8 bits, lag of subframe 1
  uint8_t relative_pitch_index = 0;       // 5 bits, lag of subframe 2 relative to subframe 1

  bool operator==(const HalfFrameParams&) const = default;
};

}  // namespace orvek::qxcelp
