#include "base/unicode.h"

#include <cstdint>
#include <cstring>

namespace orvek {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed (overlong forms, surrogates and
// code points above U+10FFFF included). `valid_prefix`, when given, receives how many bytes at s[i] could
// start a well-formed sequence (at least 1), so that a malformed run becomes one replacement character.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* valid_prefix) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t dummy = 0;
  std::size_t& prefix = valid_prefix ? *valid_prefix : dummy;
  prefix = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  prefix = 2;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0;
    prefix = k + 1;
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII, eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t prefix = 0;
    const std::size_t len = utf8_sequence_length(s, i, &prefix);
    if (len == 0) {
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += prefix;
      run = i;
    } else {
      i += len;
    }
  }
  out.append(s.substr(run));
  return out;
}

std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return CodePoint{c, 1};
  std::size_t len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  if (b(i + 1) < lo || b(i + 1) > hi) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b(i + k) & 0x3F);
  }
  return CodePoint{value, len};
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = decode_utf8(s, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view s) {
  // Trimming both ends leaves nothing exactly when every character is white space.
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode_utf8(s, i);
    if (!cp || !is_white_space(cp->value)) return false;
    i += cp->length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const auto cp = decode_utf8(s, b);
    if (!cp || !is_white_space(cp->value)) break;
    b += cp->length;
  }
  while (e > b) {
    // Back to the first byte of the last character (at most four bytes back).
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_utf8(s, start);
    if (!cp || start + cp->length != e || !is_white_space(cp->value)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode_utf8(s, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (is_white_space(cp->value)) return true;
    i += cp->length;
  }
  return false;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace orvek
