/*
 * Turns UTF-8 text into the two byte forms the data link uses, by looking characters up in an
 * inverted copy of the receiver's decoding table. That table is built on first use and shared by
 * later calls. Both encoders walk the text through one helper and stop at the first character they
 * cannot send, so a failure returns a message and no partial bytes.
 */
#include "txgen/traffic/jis_text.h"

#include <unordered_map>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/tavel/datalink/text.h"

namespace orvek::txgen::traffic {
namespace {

const std::unordered_map<char32_t, std::array<std::uint8_t, 2>>& reverse_table() {
  static const auto table = [] {
    std::unordered_map<char32_t, std::array<std::uint8_t, 2>> m;
    for (unsigned hi = 0x21; hi <= 0x7E; ++hi) {
      for (unsigned lo = 0x21; lo <= 0x7E; ++lo) {
        const auto c = datalink::jis_to_char(static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(lo));
        // emplace leaves an existing entry alone, so with codes tried in rising order a character
        // listed twice keeps its lowest code.
        if (c) m.emplace(*c, std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(lo)});
      }
    }
    return m;
  }();
  return table;
}

std::string describe(char32_t c) {
  std::string s;
  if (c >= 0x20 && c != 0x7F) orvek::append_utf8(s, c);
  return fmt::format("'{}' (U+{:04X})", s, static_cast<std::uint32_t>(c));
}

// Walks the code points; nothing when the text is no well-formed UTF-8.
template <typename F>
std::optional<std::string> each_char(std::string_view utf8, F f) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto cp = orvek::decode_utf8(utf8, i);
    if (!cp) return fmt::format("byte 0x{:02x} at {} (not UTF-8)", static_cast<unsigned char>(utf8[i]), i);
    if (!f(cp->value)) return describe(cp->value);
    i += cp->length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::array<std::uint8_t, 2>> jis_code(char32_t c) {
  const auto& t = reverse_table();
  const auto it = t.find(c);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) {
    const auto cp = orvek::decode_utf8(utf8, i);
    // A malformed byte counts as one character and moves on by one, so the loop still ends on bad
    // input.
    i += cp ? cp->length : 1;
  }
  return n;
}

TextBytes notice_text_bytes(std::string_view utf8) {
  Bytes out;
  const auto bad = each_char(utf8, [&](char32_t c) {
    if (c == U'\n') {
      out.insert(out.end(), {0x0D, 0x0A});
      return true;
    }
    const auto code = jis_code(c);
    if (!code) return false;
    out.push_back((*code)[0]);
    // Bit 7 moves the cell byte to 0xA1..0xFE, so 0x0A occurs in notice text only within a line
    // break, and notice_messages can count lines by it.
    out.push_back(static_cast<std::uint8_t>((*code)[1] | 0x80));
    return true;
  });
  if (bad) return std::unexpected(*bad);
  return out;
}

TextBytes text_field_bytes(std::string_view utf8) {
  // Holds the place of the count byte, which is filled in once the whole text has been accepted.
  Bytes out{0};
  bool english = false;
  std::size_t chars = 0;
  const auto bad = each_char(utf8, [&](char32_t c) {
    // The separator is counted as a character too.
    ++chars;
    if (c == U'\x1F') {
      if (english) return false;  // one separator per field
      english = true;
      out.insert(out.end(), {0x2A, 0x6B});
      return true;
    }
    if (english) {
      switch (c) {
        case U' ': out.insert(out.end(), {0xAA, 0xE0}); return true;
        case U'\u014C': out.insert(out.end(), {0xAA, 0xE5}); return true;
        case U'\u016B': out.insert(out.end(), {0xAA, 0xE8}); return true;
        case U'\u014D': out.insert(out.end(), {0xAA, 0xEA}); return true;
        default: break;
      }
      if (c > 0x20 && c < 0x7F) {
        // 'A' (0x41) goes out as 0xA9 0xC1.
        out.insert(out.end(), {0xA9, static_cast<std::uint8_t>(c + 0x80)});
        return true;
      }
      return false;
    }
    if (c >= 0xFF61 && c <= 0xFF9F) {
      // U+FF61..U+FF9F map to 0xA1..0xDF: U+FF71 gives 0x8E 0xB1.
      out.insert(out.end(), {0x8E, static_cast<std::uint8_t>(c - 0xFEC0)});
      return true;
    }
    const auto code = jis_code(c);
    // Rows 0x29 and 0x2A are the English rows there: their JIS characters cannot be told apart.
    if (!code || (*code)[0] == 0x29 || (*code)[0] == 0x2A) return false;
    out.push_back(static_cast<std::uint8_t>((*code)[0] | 0x80));
    out.push_back(static_cast<std::uint8_t>((*code)[1] | 0x80));
    return true;
  });
  if (bad) return std::unexpected(*bad);
  // Only the separator starts a pair with a bare 0x2A, as the other pairs have bit 7 set in their
  // first byte. Finding it at the end means that nothing followed it.
  if (english && out.size() >= 2 && out[out.size() - 2] == 0x2A) return std::unexpected(std::string("an empty English part"));
  if (chars > 255) return std::unexpected(fmt::format("{} characters (at most 255)", chars));
  out[0] = static_cast<std::uint8_t>(chars);
  return out;
}

}  // namespace orvek::txgen::traffic
