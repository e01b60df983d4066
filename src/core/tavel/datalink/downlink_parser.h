#pragma once
// Checked downlink words into records. The high nibble n of byte 0 gives the word's slot, (n + 11) mod 16:
//   3, 11   common channel status, then call tracking
//   4       zone information
//   5       call set-up
//   12, 13  broadcast slots: recorded as unknown words
//   others  message words, fed both to the pending message and to the SDU reassembly
//
// Common channel status (byte 1 network 0x20 or 0x25):
//   1 network | 2..3 zone code | 4..14 channel entry A | 15..25 channel entry B | 26 channel (BCD) | 27 status
// Zone information:
//   0 bits 3..2 system bits, bit 0 flag | 1..2 address | 3 network | 4..5 zone code | 6..15 zero | 16..21 versions
//   | 22..23 w22 | 24 bits 7..5 destination zone, bits 4..0 zero | 25..27 zero
// Call set-up (bytes 8..9 = 20 03):
//   1..2 address | 3 number state | 4..5 train digits | 6 suffix code | 7 cab | 10..11 radio number (BCD)
//   | 12..13 result (02 00 connects; FF s: step s)

#include <span>
#include <vector>

#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

std::vector<DatalinkRecord> parse_downlink(DownlinkState& state, const WordContext& context,
                                           std::span<const std::uint8_t, 28> word);

}  // namespace orvek::datalink
