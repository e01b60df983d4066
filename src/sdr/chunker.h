#pragma once
// What the live sources share to deliver whole blocks: the conversion of unsigned 8-bit I/Q bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdr/full_scale.h"
#include "sdr/source.h"

namespace orvek::sdr {

// Converts byte pairs (I, Q), centred at 127.5, into samples ((I - 127.5) / 127.5, (Q - 127.5) / 127.5):
// out[k] from bytes 2k and 2k+1; as many pairs as `out` holds, a trailing odd byte ignored. A pair is clipped
// when I or Q is 0 or 255; the peak is the largest max(|2I - 255|, |2Q - 255|) over the pairs, divided by 255.
ClipPeak convert_u8_iq(std::span<const std::uint8_t> bytes, std::span<Iq> out);

}  // namespace orvek::sdr
