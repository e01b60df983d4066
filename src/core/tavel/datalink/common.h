#pragma once
// Common message layer: the SDUs of a common channel turned into records.
//
// SDU header (n = SDU length):
//   0      message type: 0x21 or 0x22
//   1      length of the rest, n - 2
//   2      format: 4 = service-id list, 5 = message part
//   3..7   not read
//   8..9   serial, big-endian
//
// Format 4, service-id list (type 0x21, n >= 19):
//   10..12 not read | 13..17 stamp, BCD YY MM DD hh mm | 18 announced id count | 19.. ids, two bytes each
//   n-2..n-1 checksum, big-endian: sum of bytes 13..n-3 mod 65536
//
// Format 5, message part (n >= 16):
//   10, 11 both 0x01 | 12 part number (high nibble, first is 1) and total parts (low nibble)
//   13 encoding: 0x46 text, 0xC6 LHA-compressed text, others carried undecoded | 14..15 not read
//   16..   part payload
//
// Assembled body of a type-0x21 message (service information):
//   0 not read | 1..2 notice id | 3..4 second id | 5 announced line-code count
//   6..    line codes, two bytes each, ended by 0x99 0x99 | checksum, big-endian, after the end word
//   rest   text payload (five-byte stamp and text fields), with 0xC6 an LHA archive holding it
// Type 0x22 messages are line delay tables (line_delay.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "core/tavel/datalink/common_state.h"
#include "core/tavel/datalink/codes/sdu.h"
#include "core/tavel/datalink/text.h"

namespace orvek::datalink {

// What the layer makes of one SDU. `kind` is one of "sdu", "service_ids", "service_info", "line_table".
struct CommonRecord {
  std::string summary;
  std::string_view kind;
  json::Object detail;
};

// One SDU: no record for an empty SDU, otherwise exactly one. Updates the pending message and the notice
// texts.
std::optional<CommonRecord> parse_common_sdu(std::span<const std::uint8_t> sdu, CommonState& state);

// Every completed SDU of one burst, in order.
std::vector<CommonRecord> parse_common(std::span<const Sdu> sdus, CommonState& state);

// The record of an SDU that does not fit the layout; reason is "length", "type" or "format".
CommonRecord raw_sdu_record(std::span<const std::uint8_t> sdu, std::string_view reason);

// The checksum of an assembled service-information body: absent when the end word 0x99 0x99 with two checksum
// bytes behind it is missing, or when a compressed body comes without its unpacked payload. Uncompressed: every
// byte but the checksum counts; compressed: the bytes up to the end word plus the unpacked payload.
std::optional<bool> body_checksum(std::span<const std::uint8_t> body,
                                  std::optional<std::span<const std::uint8_t>> unpacked, bool compressed);

// An unpacked text payload: an optional five-byte stamp (seconds "00"), then the text fields.
struct CompressedText {
  std::optional<std::string> stamp;
  std::vector<FieldEntry> fields;
  std::optional<std::string> text;  // absent when the payload holds no text run
};
CompressedText decode_compressed_text(std::span<const std::uint8_t> unpacked);

// The first n characters (Unicode scalar values) of a UTF-8 text, or all of it when shorter.
std::string take_chars(std::string_view text, std::size_t n);

}  // namespace orvek::datalink
