#include "core/tavel/datalink/line_delay.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/tavel/datalink/codes/date_time.h"
#include "core/tavel/datalink/lha.h"
#include "core/tavel/datalink/text.h"
#include "core/tavel/datalink/train_number.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

namespace {

constexpr std::size_t kRecordBytes = 21;
constexpr std::uint8_t kTableMarker = 0x87;

json::Value flagged(std::uint8_t b) {
  return (b & 0x80) != 0 ? json::Value(static_cast<unsigned>(b & 0x7F)) : json::Value(nullptr);
}

std::size_t prefix_length(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 5> kMethod{'-', 'l', 'h', '5', '-'};
  if (b.size() < kMethod.size()) return 0;
  const auto hit = std::search(b.begin(), b.end(), kMethod.begin(), kMethod.end());
  if (hit == b.end()) return 0;
  const auto at = static_cast<std::size_t>(hit - b.begin());
  return at < 2 ? 0 : at - 2;
}

std::optional<std::string> line_name(std::span<const std::uint8_t> codes) {
  std::string name;
  for (std::size_t i = 0; i < 8; i += 2) {
    const auto c = jis_to_char(codes[i], codes[i + 1]);
    if (!c) return std::nullopt;
    if (*c != U'\u3000') append_utf8(name, *c);
  }
  return name;
}

// Leading F digits are fillers: they read as zeros, but four of them leave no number at all. Every other rule
// (digits, suffix codes, number 0 only with a suffix) is the one of the train-number field elsewhere.
std::optional<std::string> line_train_no(std::uint8_t d1, std::uint8_t d2, std::uint8_t suffix) {
  std::array<std::uint8_t, 4> digits{static_cast<std::uint8_t>(d1 >> 4), static_cast<std::uint8_t>(d1 & 0x0F),
                                     static_cast<std::uint8_t>(d2 >> 4), static_cast<std::uint8_t>(d2 & 0x0F)};
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == 0x0F) digits[lead++] = 0;
  if (lead == digits.size()) return std::nullopt;
  return train_no_text(static_cast<std::uint8_t>((digits[0] << 4) | digits[1]),
                       static_cast<std::uint8_t>((digits[2] << 4) | digits[3]), suffix);
}

json::Object line_object(std::span<const std::uint8_t> r) {
  json::Object o;
  const auto name = line_name(r.subspan(2, 8));
  o.set("name", name ? json::Value(*name) : json::Value(nullptr));
  o.set("data_hex", bytes_to_hex(r.subspan(10, 11)));
  o.set("max_delay_min", flagged(r[11]));
  const auto train = line_train_no(r[13], r[14], r[15]);
  o.set("train_no", train ? json::Value(*train) : json::Value(nullptr));
  o.set("delayed", flagged(r[16]));
  o.set("on_line", flagged(r[17]));
  json::Array classes;
  for (std::size_t i = 18; i <= 20; ++i) classes.push_back(flagged(r[i]));
  o.set("delay_classes", std::move(classes));
  return o;
}

std::optional<std::string> table_stamp(std::span<const std::uint8_t> b, std::size_t prefix_len) {
  if (prefix_len < 9) return std::nullopt;
  const auto s = b.subspan(3, 6);
  if (!std::all_of(s.begin(), s.end(), [](std::uint8_t v) { return (v & 0x80) != 0; })) return std::nullopt;
  return format_datetime(2000u + (s[0] & 0x7Fu), s[1] & 0x7Fu, s[2] & 0x7Fu, s[3] & 0x7Fu, s[4] & 0x7Fu,
                         s[5] & 0x7Fu);
}

}  // namespace

CommonRecord decode_line_table(std::uint16_t serial, std::uint8_t total_parts, std::string_view encoding,
                               std::span<const std::uint8_t> b) {
  const LhaResult lha = check_lha_header(b);
  const std::size_t prefix_len = prefix_length(b);

  json::Array lines;
  std::string names;
  bool first_name = true;
  bool records_ok = false;
  if (lha.bytes) {
    const std::span<const std::uint8_t> u = *lha.bytes;
    std::size_t off = 1;
    while (off + kRecordBytes <= u.size() && u[off] == 0x07 && u[off + 1] == 0x00) {
      json::Object line = line_object(u.subspan(off, kRecordBytes));
      if (const json::Value* name = line.find("name"); name->is_string()) {
        if (!first_name) names += " / ";
        names += name->as_string();
        first_name = false;
      }
      lines.push_back(std::move(line));
      off += kRecordBytes;
    }
    records_ok = !u.empty() && u[0] == kTableMarker && off == u.size();
  }
  const auto stamp = table_stamp(b, prefix_len);

  std::string summary = fmt::format("線区別の遅延サマリ {}件{}: {}", lines.size(),
                                    stamp ? fmt::format(" ({}時点)", *stamp) : std::string(), names);
  json::Object detail;
  detail.set("serial", serial);
  detail.set("parts", total_parts);
  detail.set("encoding", encoding);
  detail.set("body_hex", bytes_to_hex(b));
  detail.set("lha", lha_detail_json(lha.detail));
  detail.set("prefix_hex", bytes_to_hex(b.first(prefix_len)));
  detail.set("stamp", stamp ? json::Value(*stamp) : json::Value(nullptr));
  detail.set("lines", std::move(lines));
  detail.set("records_ok", records_ok);
  return CommonRecord{std::move(summary), "line_table", std::move(detail)};
}

}  // namespace orvek::datalink
