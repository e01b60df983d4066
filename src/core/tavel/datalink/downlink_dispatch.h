#pragma once
// The decoder of complete downlink messages (completed SDUs and complete single notices), and the small
// builders the downlink parser shares with it.
//
// Message classes, tested in this order (n bytes, b[1] must be n - 2):
//   registration  n = 31, b[0] = 0x05
//     3 cab state bits (7 trailing, 6 leading, 5 active radio, 4 vehicle info) | 4 bit 7 dispatch notice,
//     bits 6..0 number phase | 5 top bits 10: train kind in bits 5..0 | 6..7 train digits (BCD) | 8 suffix code
//     | 9..10 class code | 11 formation | 12..16 car code | 17..19 station (line, code) | 22..23 radio number
//     (BCD) | 24 flag | 25..30 registered at (YYMMDDhhmmss)
//   in-zone       n = 18, b[0..2] = 51 10 00: 3..4 class code | 5 formation
//   transfer      n >= 23, b[0] = 0x15, b[6..7] = 10 04: 2 = 4 to all | 3..4 class code | 5 formation
//                 | 8..9 serial | 10 record kind | 13..14 checksum of 15..n-1 | 15..20 stamp | 21 data kind
//   clock         n = 21, b[0..12] fixed, 13..17 YYMMDDhhmm, b[18] = b[19] = 0: 9 counter | 20 trailer
//   notice        b[0] = 0x01 or 0x03 with a notice layout; anything else a plain "sdu" record

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

struct MessageContext {
  std::uint64_t position = 0;
  double time = 0.0;
  std::uint8_t slot = 0;
};

std::vector<DatalinkRecord> dispatch_downlink(DownlinkState& state, const MessageContext& context,
                                              std::string_view address, std::span<const std::uint8_t> b);

// One 11-byte channel entry of a common channel status word:
//   0 channel (BCD) | 1 status (busy when not 0) | 2 call serial | 3 number state | 4..5 train digits
//   | 6 suffix code | 7 role | 8..9 radio number (13 bits) | 10 0x80 when the radio number is valid
json::Value decode_channel_entry(std::span<const std::uint8_t, 11> e);

// At most one "unknown_word" record; none when the slot's recent history already holds the word.
std::vector<DatalinkRecord> record_unknown_word(DownlinkState& state, std::uint64_t position, std::uint8_t slot,
                                                std::span<const std::uint8_t, 28> word, std::string_view reason);

json::Value number_state_value(std::uint8_t v);

// "body_text" when present, else "text", else none.
const json::Value* body_or_text(const DetailMap& detail);

}  // namespace orvek::datalink
