#include "core/tavel/datalink/notice_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/tavel/datalink/text.h"

namespace orvek::datalink {

const char* to_string(TextQuality q) {
  switch (q) {
    case TextQuality::Verified: return "verified";
    case TextQuality::Unverified: return "unverified";
    case TextQuality::Missing: return "missing";
  }
  return "";
}

namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

// Worth pairing: a second byte with bit 7 set, or a 7-bit pair outside rows 1..15 (where a 7-bit second
// byte is more likely ASCII filler), or the ideographic space 0x21 0x21.
bool pair_candidate(std::uint8_t a, std::uint8_t b) {
  if (a < 0x21 || a > 0x7E) return false;
  if (b >= 0xA1 && b <= 0xFE) return true;
  if (a >= 0x30 && b >= 0x21 && b <= 0x7E) return true;
  return a == 0x21 && b == 0x21;
}

// Decodes UTF-8 (as produced here: always well-formed) one scalar value at a time.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
Utf8Char next_utf8_unclamped(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const auto cont = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F) : 0;
  };
  if (c < 0x80) return {c, 1};
  if ((c >> 5) == 0x6) return {(static_cast<char32_t>(c & 0x1F) << 6) | cont(1), 2};
  if ((c >> 4) == 0xE) return {(static_cast<char32_t>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// A sequence cut short by the end of the text (or a stray byte taken for a lead byte) ends there, so that no
// position ever passes the end.
Utf8Char next_utf8(std::string_view s, std::size_t i) {
  Utf8Char c = next_utf8_unclamped(s, i);
  c.len = std::min<std::size_t>(c.len, s.size() - i);
  return c;
}

bool clip_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xB7;
}

}  // namespace

std::string byte_placeholder(std::uint8_t b) { return fmt::format("<{:02x}>", b); }

JisChar decode_jis_char(std::span<const std::uint8_t> b) {
  if (b.size() >= 2 && pair_candidate(b[0], b[1])) {
    if (const auto ch = jis_to_char(b[0], b[1] & 0x7F)) {
      JisChar out{{}, 2};
      append_utf8(out.text, *ch);
      return out;
    }
  }
  if (b.size() >= 2 && b[0] == 0x0D && b[1] == 0x0A) return {"\n", 2};
  if (b[0] == 0) return {std::string(kMiddleDot), 1};
  return {byte_placeholder(b[0]), 1};
}

std::string decode_jis_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const JisChar ch = decode_jis_char(bytes.subspan(i));
    out += ch.text;
    i += ch.used;
  }
  return out;
}

std::string decode_jis_field(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return decode_jis_text(bytes.first(n));
}

std::string trim_ideographic_space(std::string_view t) {
  while (t.starts_with(kIdeographicSpace)) t.remove_prefix(kIdeographicSpace.size());
  while (t.ends_with(kIdeographicSpace)) t.remove_suffix(kIdeographicSpace.size());
  return std::string(t);
}

QualityText decode_text_runs(std::span<const StatusByte> pairs) {
  const TextSpan all{0, pairs.size(), std::nullopt};
  return join_text_pieces(decode_placed_pieces(pairs, std::span(&all, 1)));
}

std::vector<TextPiece> decode_placed_pieces(std::span<const StatusByte> pairs, std::span<const TextSpan> spans) {
  std::vector<TextPiece> out;
  const std::size_t n = pairs.size();
  const auto received = [&](std::size_t i) { return pairs[i].second != ByteStatus::Missing; };
  const auto byte_quality = [&](std::size_t i) {
    return pairs[i].second == ByteStatus::Verified ? TextQuality::Verified : TextQuality::Unverified;
  };
  std::size_t k = 0;    // the first span that does not end at or before i
  bool resumed = true;  // i follows a stretch not received, or is the first index
  for (std::size_t i = 0; i < n;) {
    if (!received(i)) {
      const std::size_t from = i;
      while (i < n && !received(i)) ++i;
      out.push_back({from, i - from, std::string(kEllipsis), TextQuality::Missing});
      resumed = true;
      continue;
    }
    while (k < spans.size() && spans[k].end <= i) ++k;
    const bool in_text = k < spans.size() && spans[k].begin <= i;
    const bool fresh = resumed || (in_text && i == spans[k].begin);
    const bool misplaced = in_text && fresh && spans[k].anchor && (i - *spans[k].anchor) % 2 != 0;
    if (!in_text || misplaced) {
      out.push_back({i, 1, byte_placeholder(pairs[i].first), byte_quality(i)});
      ++i;
      resumed = false;
      continue;
    }
    const bool two = i + 1 < spans[k].end && i + 1 < n && received(i + 1);
    const std::uint8_t bytes[2] = {pairs[i].first, two ? pairs[i + 1].first : std::uint8_t{0}};
    JisChar ch = decode_jis_char(std::span(bytes, two ? 2 : 1));
    const bool verified = pairs[i].second == ByteStatus::Verified &&
                          (ch.used == 1 || pairs[i + 1].second == ByteStatus::Verified);
    out.push_back({i, ch.used, std::move(ch.text), verified ? TextQuality::Verified : TextQuality::Unverified});
    i += out.back().used;
    resumed = false;
  }
  return out;
}

QualityText join_text_pieces(std::span<const TextPiece> pieces) {
  QualityText out;
  for (const TextPiece& p : pieces) {
    out.text += p.text;
    if (!out.runs.empty() && out.runs.back().quality == p.quality) {
      out.runs.back().text += p.text;
    } else {
      out.runs.push_back({p.text, p.quality});
    }
  }
  return out;
}

std::optional<std::string> category_name(std::span<const std::uint8_t> b) {
  if (b.size() != 4) return std::nullopt;
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (b[2] << 8) | b[3];
  switch (v) {
    case 0x4366416D: return "中総";
    case 0x3E704A73: return "情報";
    case 0x3223416D: return "横総";
    default: return std::nullopt;
  }
}

json::Value quality_runs_json(std::span<const QualityRun> runs) {
  json::Array a;
  a.reserve(runs.size());
  for (const QualityRun& r : runs) a.push_back(json::Object{{"quality", to_string(r.quality)}, {"text", r.text}});
  return a;
}

json::Value optional_text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

std::string clip_text(std::string_view t, std::size_t n) {
  std::size_t begin = 0;
  while (begin < t.size()) {
    const auto c = next_utf8(t, begin);
    if (!clip_space(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = begin;
  std::size_t last_kept = begin;  // end of the last character that is not trimmed
  std::size_t cut = std::string_view::npos;  // end of the n-th character
  std::size_t count = 0;
  while (end < t.size()) {
    const auto c = next_utf8(t, end);
    end += c.len;
    if (!clip_space(c.cp)) last_kept = end;
    if (++count == n && cut == std::string_view::npos) cut = end;
  }
  if (n == 0) return {};
  const std::size_t stop = cut == std::string_view::npos ? last_kept : std::min(cut, last_kept);
  return std::string(t.substr(begin, stop - begin));
}

std::size_t significant_char_count(std::string_view t) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = next_utf8(t, i);
    i += c.len;
    if (c.cp > 0x7F && c.cp != 0x2026 && c.cp != 0xB7) ++count;
  }
  return count;
}

}  // namespace orvek::datalink
