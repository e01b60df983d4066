#pragma once
// Small UTF-8 helpers shared by the checks that report to the user: decoding code points, the Unicode
// White_Space set, blank text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvek {

// The code point of the well-formed UTF-8 sequence at s[i], and its length in bytes; nothing when the bytes
// there are not a well-formed sequence (overlong forms, surrogates and values above U+10FFFF included).
struct CodePoint {
  char32_t value;
  std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t i);

// Whether all of `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// A copy of `s` with every malformed UTF-8 run (its longest well-formed-looking prefix, at least one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Whether nothing is left once white space is removed from both ends (bytes that do not decode count as
// content).
bool is_blank(std::string_view s);

// The text without the white space at both ends (bytes that do not decode count as content).
std::string_view trim_white_space(std::string_view s);

// Whether any white-space character occurs anywhere in the text.
bool contains_white_space(std::string_view s);

}  // namespace orvek
