#pragma once
// Unpacking of the 158 codec bits of a voice frame into the parameters of its two half frames.

#include <array>
#include <cstdint>
#include <span>

#include "qx_celp/mcelp_core/params.h"

namespace orvek::qxcelp {

inline constexpr std::size_t kFrameBits = 158;

// Byte k carries bit k in its least significant bit; the other bits are ignored.
std::array<HalfFrameParams, 2> unpack_frame(std::span<const uint8_t, kFrameBits> bits);

}  // namespace orvek::qxcelp
