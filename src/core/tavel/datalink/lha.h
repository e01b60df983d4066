#pragma once
// LHA-compressed payloads: a level-1 "-lh5-" header somewhere in the payload, then the compressed file.
//
//   offset  size  field
//   0       1     header size, K + 25
//   1       1     header checksum (not checked)
//   2       5     "-lh5-"
//   7       4     packed size (extended headers + compressed data), little-endian
//   11      4     uncompressed size, at most 65536
//   15      4     time stamp (not read)
//   19      1     attribute (not read)
//   20      1     header level, 1
//   21      1     file-name length K
//   22      K     file name (not read)
//   22+K    2     CRC-16/ARC of the uncompressed data
//   24+K    1     operating-system id (not read)
//   25+K    2     size of the first extended header, 0 for none
//   27+K    ...   extended headers (each ends with the size of the next), then the compressed data
//
// The payload comes off the air: every size is checked against what is present, code lengths cannot wrap,
// copies never read outside the output, and the output never exceeds 64 KiB.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace orvek::datalink {

inline constexpr std::uint32_t kLhaMaxOriginalSize = 65536;

// What the header check found; every field maps to one key of the record's "lha" object.
struct LhaDetail {
  std::optional<std::string> method;          // "-lh5-"; absent when no header was found
  std::optional<std::uint32_t> original_size;  // absent with no header or fewer than 27 header bytes
  std::optional<std::uint32_t> packed_size;    // as stored, extended headers included
  bool crc_ok = false;                         // decompressed and the CRC-16 matches
  std::optional<std::string> error;            // present only on failure
};

struct LhaResult {
  LhaDetail detail;
  std::optional<std::vector<std::uint8_t>> bytes;  // decompressed data; kept on a CRC mismatch
};

// Finds the first "-lh5-" header in the payload, checks it, walks its extended headers and decompresses.
LhaResult check_lha_header(std::span<const std::uint8_t> payload);

// The record's "lha" object: "crc_ok", "method", "original_size", "packed_size" (null when absent) and
// "error" when present.
json::Value lha_detail_json(const LhaDetail& detail);

// Decompresses a "-lh5-" stream to exactly `size` bytes (at most kLhaMaxOriginalSize); none when the stream is
// invalid, ends early (past four implicit zero bytes) or the size is too large.
std::optional<std::vector<std::uint8_t>> lha_decode(std::span<const std::uint8_t> data, std::uint32_t size);

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final inversion.
std::uint16_t lha_crc16(std::span<const std::uint8_t> bytes);

}  // namespace orvek::datalink
