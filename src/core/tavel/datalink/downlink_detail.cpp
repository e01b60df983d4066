#include "core/tavel/datalink/downlink_detail.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/tavel/datalink/downlink_fields.h"
#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/train_number.h"

namespace orvek::datalink {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Bytes [from, from + n) from the header word when it holds them all, else through message_bytes.
std::optional<std::vector<std::uint8_t>> group_bytes(const PendingMessage& m, std::size_t from, std::size_t n) {
  return message_bytes(m, from, from + n);
}

void add_notice_fields(const PendingMessage& m, std::size_t B, DetailMap& d) {
  if (auto b = group_bytes(m, B + 13, 1)) d.set("day", json::Value(bytes_to_hex(*b)));
  if (auto b = group_bytes(m, B + 14, 4)) d.set("category", optional_text_value(category_name(*b)));
  if (auto b = group_bytes(m, B + 18, 2)) d.set("notice_number", json::Value(bytes_to_hex(*b)));
  if (auto b = group_bytes(m, B + 28, 4)) {
    const std::uint8_t ns = (*b)[0];
    d.set("number_state", json::Value("0x" + bytes_to_hex(std::span<const std::uint8_t>(&ns, 1))));
    d.set("train_no", optional_text_value(train_no_text((*b)[1], (*b)[2], (*b)[3])));
  }
  if (auto b = group_bytes(m, B + 41, 6)) d.set("issued_at", json::Value("20" + bytes_to_hex(*b)));
  if (auto b = group_bytes(m, B + 47, 16)) d.set("issuer", json::Value(decode_jis_field(*b)));
  if (auto b = group_bytes(m, B + 64, 32)) d.set("title", json::Value(trim_ideographic_space(decode_jis_text(*b))));
  if (auto b = group_bytes(m, B + 97, 8))
    d.set("from_station", json::Value(trim_ideographic_space(decode_jis_text(*b))));
  if (auto b = group_bytes(m, B + 108, 8))
    d.set("to_station", json::Value(trim_ideographic_space(decode_jis_text(*b))));
}

}  // namespace

json::Value byte_list_value(std::span<const std::uint8_t> bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (std::uint8_t b : bytes) a.emplace_back(std::uint64_t{b});
  return json::Value(std::move(a));
}

namespace {

// Where a notice places its text, given its header: the notice's text fields (a single message, or part
// (1, 1)) and the body, up to the checksum where the message ends with one.
struct NoticePlan {
  std::optional<std::size_t> B;  // offset of the notice fields, when the message carries them
  std::size_t body_start = 16;
  bool has_checksum = true;
};

NoticePlan notice_plan(const DetailMap& header, bool multi_part) {
  NoticePlan p;
  if (!multi_part) {
    p.B = 0;
  } else {
    if (number_of(header, "group") == 1 && number_of(header, "part") == 1) p.B = 3;
    p.has_checksum = number_of(header, "group") == number_of(header, "groups") &&
                     number_of(header, "part") == number_of(header, "parts");
  }
  if (p.B) p.body_start = *p.B + 124;
  return p;
}

// The body's end offset: the message's length less its checksum, within the words it announces.
std::size_t body_end(const PendingMessage& m, std::size_t total, bool has_checksum) {
  const std::size_t limit = has_checksum ? (total >= 2 ? total - 2 : 0) : total;
  return std::min<std::size_t>(24 * m.words_total, limit);
}

// Where the message holds text, at message offsets.
//
// With the header word, its notice layout tells: the fields issuer, title, from_station and to_station and
// the body, each read from its own start; no layout, no text. Without it, the body's place is known only
// from the end: the last word's byte count gives the message's end, the last two bytes are the checksum of a
// notice that has one (they are not read as text, whether it has one or not), and two-byte characters end at
// an even distance from the end, with or without a checksum. A byte before offset 127 (the body's start in a
// first part, 124 in a single message) may be a notice field; the words lost before the first one held are at
// least the header word, so what lies 103 bytes or more into the words held is surely past 127 and is read
// as the body, and nothing before it.
std::vector<TextSpan> message_text_spans(const PendingMessage& m, const std::vector<std::uint8_t>* hw) {
  std::vector<TextSpan> spans;
  const auto add = [&](std::size_t begin, std::size_t end, std::optional<std::size_t> anchor) {
    if (begin < end) spans.push_back({begin, end, anchor});
  };
  if (hw) {
    auto h = parse_message_header(*hw);
    if (!h || !is_notice_layout(h->map)) return spans;
    const NoticePlan p = notice_plan(h->map, h->multi_part);
    if (p.B) {
      // issuer, title, from_station, to_station: (offset from B, bytes)
      constexpr std::array<std::pair<std::size_t, std::size_t>, 4> kFields{{{47, 16}, {64, 32}, {97, 8}, {108, 8}}};
      for (const auto& [at, n] : kFields) add(*p.B + at, *p.B + at + n, *p.B + at);
    }
    const std::size_t end = body_end(m, std::size_t{(*hw)[1]} + 2, p.has_checksum);
    const std::size_t start = std::min(p.body_start, end);
    add(start, end, start);
    return spans;
  }
  if (m.has_first_word) return spans;
  const auto w0 = m.words.find(0);
  if (w0 == m.words.end()) return spans;
  const std::size_t end = 24 * std::size_t{first_word_number(m)} + w0->second.size();
  if (end < 2) return spans;
  constexpr std::size_t kLatestBodyStart = 127;
  add(kLatestBodyStart - 24, end - 2, end - 2);
  return spans;
}

// The message's pieces over offsets from..end-1, with the spans shifted to match.
std::vector<TextPiece> placed_pieces(const PendingMessage& m, std::size_t from, std::size_t end,
                                     std::vector<TextSpan> spans) {
  std::vector<TextSpan> shifted;
  for (TextSpan& t : spans) {
    if (t.end <= from) continue;
    t.begin = std::max(t.begin, from) - from;
    t.end -= from;
    if (t.anchor) t.anchor = *t.anchor - from;  // parity survives the wrap of an anchor before `from`
    shifted.push_back(t);
  }
  return decode_placed_pieces(message_bytes_with_status(m, from, end), shifted);
}

struct MessageText {
  std::size_t from = 0;  // offset of the first piece's byte
  std::vector<TextPiece> pieces;
};

MessageText message_text(const PendingMessage& m) {
  const std::uint8_t f = first_word_number(m);
  const auto w0 = m.words.find(0);
  const std::size_t end = 24 * std::size_t{f} + (w0 != m.words.end() ? w0->second.size() : 24);
  const std::size_t from = m.has_first_word ? 24 : 0;
  return {from, placed_pieces(m, from, end, message_text_spans(m, header_word(m)))};
}

// A word's text: the pieces that begin in it, a character that runs into the next word included. In a
// verified word, a character whose second byte lies in an unverified word is not what the word checked: it
// shows as the <hh> of both bytes.
DetailMap word_entry_of(const PendingMessage& m, std::uint8_t d, const MessageText& text) {
  DetailMap e;
  e.set("remaining", json::Value(std::uint64_t{d}));
  const auto it = m.words.find(d);
  if (it == m.words.end()) {
    e.set("missing", json::Value(true));
  } else if (m.has_first_word && d == first_word_number(m)) {
    e.set("hex", json::Value(bytes_to_hex(it->second)));
  } else {
    const std::size_t begin = 24 * std::size_t{static_cast<std::uint8_t>(first_word_number(m) - d)};
    const std::size_t end = begin + it->second.size();
    const bool verified = !m.unverified_words.contains(d);
    std::string t;
    for (const TextPiece& p : text.pieces) {
      const std::size_t at = p.at + text.from;
      if (at < begin || at >= end) continue;
      if (verified && p.quality == TextQuality::Unverified) {
        for (const StatusByte& b : message_bytes_with_status(m, at, at + p.used)) t += byte_placeholder(b.first);
      } else {
        t += p.text;
      }
    }
    e.set("text", json::Value(std::move(t)));
    if (!verified) e.set("verified", json::Value(false));
  }
  return e;
}

}  // namespace

QualityText message_body_text(const PendingMessage& m, std::size_t total, std::size_t start, bool has_checksum) {
  if (!m.has_first_word) return {};
  const std::size_t end = body_end(m, total, has_checksum);
  const std::size_t s = std::min(start, end);
  return join_text_pieces(placed_pieces(m, s, end, {TextSpan{s, end, s}}));
}

DetailMap word_entry(const PendingMessage& m, std::uint8_t d) { return word_entry_of(m, d, message_text(m)); }

std::optional<DetailMap> message_detail(const PendingMessage& m) {
  if (m.words.size() < 2) return std::nullopt;
  const std::uint8_t f = first_word_number(m);
  const MessageText placed = message_text(m);
  std::string text = join_text_pieces(placed.pieces).text;
  if (!m.has_first_word) text = std::string(kEllipsis) + text;

  DetailMap d;
  const std::vector<std::uint8_t>* hw = header_word(m);
  if (!hw) {
    if (significant_char_count(text) < 2) return std::nullopt;
  } else {
    if (hw->empty() || ((*hw)[0] != 0x01 && (*hw)[0] != 0x03)) return std::nullopt;
    auto h = parse_message_header(*hw);
    if (!h) return std::nullopt;
    d = std::move(h->map);
    if (is_notice_layout(d)) {
      const NoticePlan p = notice_plan(d, h->multi_part);
      if (p.B) add_notice_fields(m, *p.B, d);
      const std::size_t total = std::size_t{(*hw)[1]} + 2;
      QualityText body = message_body_text(m, total, p.body_start, p.has_checksum);
      d.set("body_text", json::Value(body.text));
      d.set("body_runs", quality_runs_json(body.runs));
      if (!h->multi_part && message_complete(m))
        if (auto all = message_bytes(m, 0, total)) d.set("checksum_ok", json::Value(notice_checksum_ok(*all)));
    }
  }

  d.set("address", json::Value(bytes_to_hex(m.address)));
  d.set("words_total", m.has_first_word ? json::Value(m.words_total) : json::Value());
  std::vector<std::uint8_t> seen, missing, unverified(m.unverified_words.begin(), m.unverified_words.end());
  for (auto it = m.words.rbegin(); it != m.words.rend(); ++it) seen.push_back(it->first);
  json::Array words;
  for (int n = f; n >= 0; --n) {
    const auto num = static_cast<std::uint8_t>(n);
    if (!m.words.contains(num)) missing.push_back(num);
    words.emplace_back(word_entry_of(m, num, placed));
  }
  d.set("words_seen", byte_list_value(seen));
  d.set("missing", byte_list_value(missing));
  d.set("unverified_words", byte_list_value(unverified));
  d.set("complete", json::Value(message_complete(m)));
  d.set("reception", json::Value(m.unverified_words.empty() ? "partial" : "unverified"));
  d.set("text", json::Value(std::move(text)));
  d.set("words", json::Value(std::move(words)));
  return d;
}

}  // namespace orvek::datalink
