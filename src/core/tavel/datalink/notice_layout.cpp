#include "core/tavel/datalink/notice_layout.h"

#include <algorithm>

#include "core/tavel/datalink/downlink_fields.h"
#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/notice_text.h"
#include "core/tavel/datalink/train_number.h"

namespace orvek::datalink {
namespace {


bool sum_matches(std::span<const std::uint8_t> b, std::size_t from) {
  const std::size_t n = b.size();
  std::uint32_t s = 0;
  for (std::size_t i = from; i + 2 < n; ++i) s = (s + b[i]) & 0xFFFF;
  return s == (static_cast<std::uint32_t>(b[n - 2]) << 8 | b[n - 1]);
}

std::string text_field(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  return trim_ideographic_space(decode_jis_text(b.subspan(from, to - from)));
}

}  // namespace

std::optional<DetailMap> notice_layout(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  auto h = parse_message_header(b.first(std::min<std::size_t>(n, 24)));
  if (!h) return std::nullopt;
  DetailMap& d = h->map;
  if (n > 125 && is_notice_layout(d) && !h->multi_part) {
    d.set("day", json::Value(hex2(b[13])));
    d.set("category", optional_text_value(category_name(b.subspan(14, 4))));
    d.set("notice_number", json::Value(hex_range(b, 18, 20)));
    d.set("class_code", json::Value(hex_range(b, 25, 27)));
    d.set("formation", json::Value(hex2(b[27])));
    d.set("number_state", json::Value("0x" + hex2(b[28])));
    d.set("train_no", optional_text_value(train_no_text(b[29], b[30], b[31])));
    d.set("issued_at", json::Value("20" + hex_range(b, 41, 47)));
    std::size_t k = 0;
    for (std::size_t i = 0; i < 16; ++i)
      if (b[47 + i] != 0) k = i + 1;
    d.set("issuer", json::Value(decode_jis_text(b.subspan(47, k))));
    d.set("title", json::Value(text_field(b, 64, 96)));
    d.set("from_station", json::Value(text_field(b, 97, 105)));
    d.set("from_code", json::Value(hex_range(b, 105, 108)));
    d.set("to_station", json::Value(text_field(b, 108, 116)));
    d.set("to_code", json::Value(hex_range(b, 116, 119)));
    d.set("lines", json::Value(std::uint64_t{b[123]}));
    d.set("text", json::Value(decode_jis_text(b.subspan(124, n - 2 - 124))));
    d.set("checksum_ok", json::Value(sum_matches(b, 34)));
    return std::move(d);
  }
  const json::Value* layout = d.find("layout");
  if (!layout || !layout->is_string() || layout->as_string().size() != 4 || h->multi_part) return std::nullopt;
  const std::string l = layout->as_string();  // a copy: setting keys below moves the map's members
  const bool fits = (l == "0x1a" && n == 37) || ((l == "0x1c" || l == "0x17") && n > 27) || (l == "0x1f" && n == 31);
  if (!fits) return std::nullopt;
  d.set("issued_at", json::Value("20" + hex_range(b, 13, 19)));
  d.set("day", json::Value(hex_range(b, 19, 20)));
  d.set("category", optional_text_value(category_name(b.subspan(20, 4))));
  d.set("notice_number", json::Value(hex_range(b, 24, 26)));
  d.set("tail", json::Value(hex_range(b, 26, n - 2)));
  d.set("checksum_ok", json::Value(sum_matches(b, 13)));
  if (l == "0x1a" || l == "0x1c") d.set("refers_to_message_id", json::Value(hex_range(b, 26, 28)));
  return std::move(d);
}

}  // namespace orvek::datalink
