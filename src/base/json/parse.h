#pragma once
// Strict JSON text -> Value. One value with optional white space around it; UTF-8 checked, including escapes;
// at most 127 levels of nested arrays and objects. A failure names its reason and where reading stopped.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace orvek::json {

inline constexpr std::size_t kMaxDepth = 127;

struct ParseError {
  std::string reason;  // e.g. "EOF while parsing a value", "trailing characters"
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // byte within the line, from 1; at the end of the text the last byte's (0 if none)

  // "{reason} at line {line} column {column}"
  std::string message() const;
};

struct ParseOptions {
  // Files that must mean one thing (a recording's side file, credentials) refuse a key given twice in one
  // object with "duplicate field `{key}`" at the second one; otherwise the last of them is kept.
  bool refuse_duplicate_keys = false;
};

// Numbers: an integer without fraction or exponent is u64 when it is non-negative and fits, i64 when it is
// negative and fits; anything else, "-0" included, is f64. A number beyond the f64 range is refused.
std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options = {});
// parse with every option of strictness on.
inline std::expected<Value, ParseError> parse_strict(std::string_view text) {
  return parse(text, ParseOptions{.refuse_duplicate_keys = true});
}

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace orvek::json
