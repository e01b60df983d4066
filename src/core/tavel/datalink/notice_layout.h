#pragma once
// Notice bodies of complete notice messages (byte 0 is 0x01 or 0x03), decoded by the header's layout.
//
// Full layout ("0x10", "0x12"; more than 125 bytes; single-message header):
//   13 day | 14..17 category | 18..19 notice number | 25..26 class code | 27 formation | 28 number state
//   | 29..30 train number (BCD) | 31 suffix code | 41..46 issued at | 47..62 issuer | 64..95 title
//   | 97..104 from station | 105..107 from code | 108..115 to station | 116..118 to code | 123 lines
//   | 124..n-3 text | n-2..n-1 checksum: 16-bit sum of 34..n-3, big-endian
// Short layouts ("0x1a" n = 37, "0x1c" and "0x17" n > 27, "0x1f" n = 31):
//   13..18 issued at | 19 day | 20..23 category | 24..25 notice number | 26..n-3 tail (26..27: the message id
//   referred to, for "0x1a" and "0x1c") | n-2..n-1 checksum: sum of 13..n-3

#include <cstdint>
#include <optional>
#include <span>

#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

// The header map extended with the layout's fields; none without a header or when no layout applies.
std::optional<DetailMap> notice_layout(std::span<const std::uint8_t> b);

}  // namespace orvek::datalink
