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

QualityText decode_text_runs(std::span<const std::pair<std::uint8_t, ByteStatus>> pairs);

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
