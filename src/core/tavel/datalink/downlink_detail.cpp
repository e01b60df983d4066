#include "core/tavel/datalink/downlink_detail.h"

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

QualityText message_body_text(const PendingMessage& m, std::size_t total, std::size_t start, bool has_checksum) {
  if (!m.has_first_word) return {};
  const std::size_t limit = has_checksum ? (total >= 2 ? total - 2 : 0) : total;
  const std::size_t end = std::min<std::size_t>(24 * m.words_total, limit);
  const std::size_t s = std::min(start, end);
  const StatusBytes pairs = message_bytes_with_status(m, s, end);
  return decode_text_runs(pairs);
}

DetailMap word_entry(const PendingMessage& m, std::uint8_t d) {
  DetailMap e;
  e.set("remaining", json::Value(std::uint64_t{d}));
  const auto it = m.words.find(d);
  if (it == m.words.end()) {
    e.set("missing", json::Value(true));
  } else if (m.has_first_word && d == first_word_number(m)) {
    e.set("hex", json::Value(bytes_to_hex(it->second)));
  } else {
    e.set("text", json::Value(decode_jis_text(it->second)));
    if (m.unverified_words.contains(d)) e.set("verified", json::Value(false));
  }
  return e;
}

std::optional<DetailMap> message_detail(const PendingMessage& m) {
  if (m.words.size() < 2) return std::nullopt;
  const std::uint8_t f = first_word_number(m);
  const auto w0 = m.words.find(0);
  const std::size_t end = 24 * std::size_t{f} + (w0 != m.words.end() ? w0->second.size() : 24);
  std::string text = decode_text_runs(message_bytes_with_status(m, m.has_first_word ? 24 : 0, end)).text;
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
      std::optional<std::size_t> B;
      bool has_checksum = true;
      std::size_t body_start = 16;
      if (!h->multi_part) {
        B = 0;
      } else {
        if (number_of(d, "group") == 1 && number_of(d, "part") == 1) B = 3;
        has_checksum = number_of(d, "group") == number_of(d, "groups") && number_of(d, "part") == number_of(d, "parts");
      }
      if (B) {
        add_notice_fields(m, *B, d);
        body_start = *B + 124;
      }
      const std::size_t total = std::size_t{(*hw)[1]} + 2;
      QualityText body = message_body_text(m, total, body_start, has_checksum);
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
    words.emplace_back(word_entry(m, num));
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
