#pragma once
// The fixed codebook: five modes of dispersed pulse shapes and a sixth of ten unit pulses.

#include <array>
#include <cstdint>

namespace orvek::qxcelp {

struct CodeVector {
  std::array<int16_t, 80> samples{};
  int mode = 0;  // 0..5
};

// Index 0..65535; values above 65431 decode as 65431.
CodeVector decode_fixed_codebook(uint16_t index);

}  // namespace orvek::qxcelp
