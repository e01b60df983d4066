#pragma once
// Line delay table: a complete common-layer message of type 0x22.
//
// Message body B:
//   +---------------------------------+----------------------------------------------+
//   | prefix                          | LHA archive (level-1 "-lh5-" header + data)   |
//   +---------------------------------+----------------------------------------------+
//   The prefix ends two bytes before the first "-lh5-" (where the LHA header starts); it is empty when the
//   method id sits at offset 0 or 1, is missing, or B is shorter than 5 bytes.
//   prefix bytes 3..8 (only when the prefix has at least 9 bytes): stamp, one byte per field, bit 7 set when
//   valid, value in bits 0..6: year - 2000, month, day, hour, minute, second.
//
// Unpacked table U:
//   +------+---------------------+---------------------+ ...
//   | 0x87 | LineRecord (21)     | LineRecord (21)     |
//   +------+---------------------+---------------------+ ...
//
// LineRecord, offsets within the record:
//   0..1    tag 0x07 0x00
//   2..9    line name: four JIS X 0208 codes (row, cell)
//   10      not read (shown in "data_hex")
//   11      maximum delay in minutes      (flagged: bit 7 set when present, value in bits 0..6)
//   12      not read (shown in "data_hex")
//   13..14  train number: four BCD digits, leading F digits are fillers
//   15      train-number suffix code (0 or 255: none, 1..35: suffix, 36..254: no train number)
//   16      delayed                        (flagged)
//   17      on line                        (flagged)
//   18..20  three delay classes            (flagged)

#include <cstdint>
#include <span>
#include <string_view>

#include "core/tavel/datalink/common.h"

namespace orvek::datalink {

// The record of kind "line_table" for an assembled type-0x22 message. `encoding` is the parts' encoding byte
// as "0x" and two digits. Never fails: a missing or damaged archive gives no lines and "records_ok" false.
CommonRecord decode_line_table(std::uint16_t serial, std::uint8_t total_parts, std::string_view encoding,
                               std::span<const std::uint8_t> body);

}  // namespace orvek::datalink
