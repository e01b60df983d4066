#pragma once
// Text into the two character sets the data link carries: notice text (JIS X 0208 codes with the cell's bit 7
// set, line breaks as CR LF) and the count-prefixed text fields of the common layer (EUC form, with an English
// part after the separator). The reverse of the receiver's table, so whatever is sent decodes to itself.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "txgen/traffic/bytes.h"

namespace orvek::txgen::traffic {

// The JIS X 0208 code (row, cell, each 0x21..0x7E) that the receiver reads as `c`; the lowest such code when
// several do. None for characters outside the table.
std::optional<std::array<std::uint8_t, 2>> jis_code(char32_t c);

// A failure names the first character that cannot be sent, as text: "'X' (U+XXXX)".
using TextBytes = std::expected<Bytes, std::string>;

// Notice text: two bytes per character, "\n" as 0x0D 0x0A.
TextBytes notice_text_bytes(std::string_view utf8);

// One common-layer text field: the count byte, then its characters. The Japanese part in EUC form or as
// half-width katakana; after a U+001F separator the English part (ASCII, space and the macron vowels Ō ō ū).
// Refused beyond 255 characters.
TextBytes text_field_bytes(std::string_view utf8);

// The number of characters (code points) of well-formed UTF-8.
std::size_t char_count(std::string_view utf8);

}  // namespace orvek::txgen::traffic
