#pragma once
// Texts the engine writes as JSON come from the air (decoded messages), from the file system (paths) and from
// devices and peers (error texts): any of them can hold bytes that are not UTF-8. Every string goes out through
// these calls, which repair such bytes with U+FFFD, so what a subscriber reads is always valid JSON.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/json/parse.h"
#include "base/json/value.h"
#include "base/unicode.h"

namespace orvek::engine {

// Valid UTF-8, with a word-at-a-time pass for the usual all-ASCII text (ids, hex, time stamps).
inline bool text_is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & 0x8080808080808080ull) return json::valid_utf8(s.substr(i));
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return json::valid_utf8(s.substr(i));
  return true;
}

// Works with any sink of the JSON kit's call set (json::Writer, json::ValueBuilder).
template <typename W>
void write_text(W& w, std::string_view s) {
  if (text_is_valid_utf8(s)) w.string(s);
  else w.string(utf8_lossy(s));
}

template <typename W>
void write_key(W& w, std::string_view k) {
  if (text_is_valid_utf8(k)) w.key(k);
  else w.key(utf8_lossy(k));
}

// A copy of the value with every string and key repaired; objects stay in ascending key order (a repaired key
// that meets another keeps the later member, as the value's own objects do).
json::Value repaired_value(const json::Value& v);
// Whether every string and key of the value is already valid UTF-8.
bool value_is_valid_utf8(const json::Value& v);

template <typename W>
void write_value(W& w, const json::Value& v) {
  if (value_is_valid_utf8(v)) w.value(v);
  else w.value(repaired_value(v));
}

}  // namespace orvek::engine
