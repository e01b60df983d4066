#pragma once
// The detail map of a downlink message as far as it arrived: header, notice fields, body text with its
// reception quality, and a word-by-word account.
//
// Notice body at message offsets from B (0 for a single message, 3 for part (1, 1) of a multi-part notice):
//   B+13 day | B+14..17 category | B+18..19 notice number | B+20..27 - | B+28 number state
//   | B+29..30 train number digits (BCD) | B+31 suffix code | B+32..40 - | B+41..46 issued at (YYMMDDhhmmss)
//   | B+47..62 issuer | B+63 - | B+64..95 title | B+96 - | B+97..104 from station | B+105..107 -
//   | B+108..115 to station | B+116..123 - | B+124.. body text (a single message, and the last part of the last
//   group, end with a two-byte checksum)
// Texts (`text`, each word's `text`, `body_text`) show as characters only the issuer, the title, the stations
// and the body, each read from its own start; every other byte, the checksum's too, shows as <hh>.

#include <cstdint>
#include <optional>
#include <span>

#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/notice_text.h"
#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

std::optional<DetailMap> message_detail(const PendingMessage& m);

// Body text over offsets min(start, end)..end, end = min(24 * words_total, total less the checksum).
QualityText message_body_text(const PendingMessage& m, std::size_t total, std::size_t start, bool has_checksum);

DetailMap word_entry(const PendingMessage& m, std::uint8_t d);

json::Value byte_list_value(std::span<const std::uint8_t> bytes);

}  // namespace orvek::datalink
