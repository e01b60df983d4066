#pragma once
// Downlink message words and the message header.
//
// Message word (28 bytes):
//   byte 0      high nibble: word type; slot number (n + 11) mod 16
//   bytes 1..2  address; 0 matches any message
//   byte 3      control: bit 7 first word, bit 6 last word; bits 5..0 the word number, or in a last word
//               (number 0) its count of data bytes (1..24)
//   bytes 4..27 data
// Message byte o is data byte o mod 24 of word number first_word_number - o / 24.
//
// Header, at message offsets (all in the first word):
//   0 type | 1 length (message bytes - 2) | 2 target mode (bit 0: multi-part) | 3..4 class code | 5 formation
//   | 6..7 - | 8..9 message id | multi-part only: 10 group, 11 groups, 12 part<<4 | parts
//   | H layout (H = 13 multi-part, else 10) | H+1..H+2 descriptor | body from H + 3

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/notice_text.h"
#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

// Position, time and slot number of a downlink word (the first slot of its pair).
struct WordContext {
  std::uint64_t position = 0;
  double time = 0.0;
  std::uint8_t slot = 0;
};

struct MessageHeader {
  DetailMap map;
  bool multi_part = false;
};

std::uint8_t first_word_number(const PendingMessage& m);
// The data of the first word, when the message has one and holds it.
const std::vector<std::uint8_t>* header_word(const PendingMessage& m);

std::optional<MessageHeader> parse_message_header(std::span<const std::uint8_t> b);
// "layout" is "0x10" or "0x12".
bool is_notice_layout(const DetailMap& map);
// The header with the checks that make it a notice header.
std::optional<MessageHeader> validated_header(const PendingMessage& m);

// Offers one continuation word taken without link verification to the pending message; dropped unless it
// fits the message exactly.
void append_unverified_word(DownlinkState& state, const WordContext& context, std::span<const std::uint8_t> word);

// Offsets start..end-1; absent when any of them is not held.
std::optional<std::vector<std::uint8_t>> message_bytes(const PendingMessage& m, std::size_t start, std::size_t end);
using StatusBytes = std::vector<std::pair<std::uint8_t, ByteStatus>>;
StatusBytes message_bytes_with_status(const PendingMessage& m, std::size_t start, std::size_t end);
bool message_complete(const PendingMessage& m);
// 16-bit sum of bytes 34..n-3 against the last two bytes, big-endian.
bool notice_checksum_ok(std::span<const std::uint8_t> b);

}  // namespace orvek::datalink
