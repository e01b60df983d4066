#pragma once
// Notice text: two-byte JIS X 0208 codes mixed with line breaks and filler, decoded for display. Nothing
// fails: unreadable bytes show as <hh>, zero bytes as "·", missing stretches as "…".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace orvek::datalink {

// How a byte of a downlink message was received.
enum class ByteStatus : std::uint8_t { Unverified, Verified, Missing };

enum class TextQuality : std::uint8_t { Verified, Unverified, Missing };
const char* to_string(TextQuality q);  // "verified", "unverified", "missing"

struct JisChar {
  std::string text;
  std::size_t used = 1;  // bytes consumed: 1 or 2
};

// The character at the start of a non-empty byte sequence.
JisChar decode_jis_char(std::span<const std::uint8_t> bytes);

std::string decode_jis_text(std::span<const std::uint8_t> bytes);

// How a byte that is no character shows: <41>.
std::string byte_placeholder(std::uint8_t b);

// For fixed-width fields padded with zero bytes: the padding is dropped first.
std::string decode_jis_field(std::span<const std::uint8_t> bytes);

// Removes U+3000 from both ends; other white space stays.
std::string trim_ideographic_space(std::string_view text);

struct QualityRun {
  std::string text;
  TextQuality quality = TextQuality::Verified;
};

struct QualityText {
  std::string text;
  std::vector<QualityRun> runs;  // neighbours never share a quality
};

using StatusByte = std::pair<std::uint8_t, ByteStatus>;

QualityText decode_text_runs(std::span<const StatusByte> pairs);

// Where a byte sequence holds text, at indices begin..end-1: characters are read from its start and, after
// bytes not received, again only at an even distance from `anchor` (when given), so that the second half of a
// character whose first half was lost shows as <hh> instead of pairing with the next byte.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::size_t> anchor;
};

// One decoded character, placeholder or missing stretch: `used` bytes from index `at`.
struct TextPiece {
  std::size_t at = 0;
  std::size_t used = 1;
  std::string text;
  TextQuality quality = TextQuality::Verified;
};

// Only the spans (ascending, not overlapping) are read as characters; every other byte received shows as
// <hh>, and each stretch not received as one "…".
std::vector<TextPiece> decode_placed_pieces(std::span<const StatusByte> pairs, std::span<const TextSpan> spans);
QualityText join_text_pieces(std::span<const TextPiece> pieces);

// Each run as {"quality", "text"}.
json::Value quality_runs_json(std::span<const QualityRun> runs);

// Names of the four-byte category codes; none for any other value or length.
std::optional<std::string> category_name(std::span<const std::uint8_t> bytes);

// The text as a JSON string, or null when absent.
json::Value optional_text_value(const std::optional<std::string>& text);

// White space and "·" trimmed from both ends, then the first n characters.
std::string clip_text(std::string_view text, std::size_t n);

// Characters above U+007F other than "…" and "·": what says something in a decoded text.
std::size_t significant_char_count(std::string_view text);

}  // namespace orvek::datalink
