/*
 * Builds the one-line texts of uplink reports from a detail map. Lookups on the map go through
 * field, which treats a null map like a missing key, and the typed readers above it turn a wrong
 * type into a fallback, so an incomplete map still gives a line. Nothing is kept between calls.
 */
#include "core/tavel/datalink/uplink_summary.h"

#include <fmt/format.h>

#include <string_view>

#include "base/json/write.h"

namespace orvek::datalink {

namespace {

const json::Value* field(const json::Object* detail, std::string_view key) {
  return detail ? detail->find(key) : nullptr;
}

// The view points into the detail map or the fallback, so both must outlive its use.
std::string_view text_or(const json::Object* detail, std::string_view key, std::string_view fallback) {
  const json::Value* v = field(detail, key);
  return v && v->is_string() ? std::string_view(v->as_string()) : fallback;
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// Bytes 0x80 to 0xBF continue a UTF-8 character; an index at or past the end counts as a boundary.
bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The HH:MM:SS of "YYYY-MM-DDTHH:MM:SS+09:00".
std::string_view clock_time(const json::Object* detail) {
  const json::Value* v = field(detail, "data_time");
  if (!v || !v->is_string()) return "-";
  const std::string_view s = v->as_string();
  // The cut takes bytes 11 to 18; the boundary tests keep a text of another form from being split
  // inside a character.
  if (s.size() < 19 || !is_char_boundary(s, 11) || !is_char_boundary(s, 19)) return "-";
  return s.substr(11, 8);
}

}  // namespace

std::string tail_summary_text(const json::Object* detail) {
  return fmt::format("{} {} id{}", text_or(detail, "train_no", "-"), text_or(detail, "direction", "-"),
                     text_or(detail, "id14", ""));
}

std::string report_summary_text(const json::Object* detail) {
  std::string out = fmt::format("{} {} 位置", text_or(detail, "train_no", "-"), clock_time(detail));
  const json::Value* pos = field(detail, "position_counter");
  // A missing counter, or one that is not u64, shows as 0.000.
  out += kilometre_text(pos && pos->kind() == json::Kind::u64 ? pos->as_u64() : 0);
  out += "km(未検証)";
  const json::Value* verified = field(detail, "verified_fields");
  if (verified && verified->is_object() && is_true(verified->as_object().find("dispatch_notice"))) {
    out += " 通告あり";
  }
  if (is_true(field(detail, "linked_a"))) out += " (A連結)";
  if (field(detail, "accepted_by") != nullptr) out += " (FEC)";
  if (text_or(detail, "reception", "") == "unverified") out += " (未検証)";
  return out;
}

// The zero padding matters: 12005 gives 12.005, not 12.5.
std::string kilometre_text(std::uint64_t metres) {
  // Integer arithmetic keeps the three decimals exact for any counter value.
  return fmt::format("{}.{:03}", metres / 1000, metres % 1000);
}

std::string class_summary_text(const json::Object* detail) {
  std::string code;
  if (const json::Value* v = field(detail, "class_code"); v && !v->is_null()) {
    // A code that is not text is shown in its JSON form; a missing or null one stays empty.
    code = v->is_string() ? v->as_string() : json::write_compact(*v);
  }
  const json::Value* label = field(detail, "class_label");
  if (label && label->is_string()) return fmt::format("{}({})", label->as_string(), code);
  return "クラス" + code;
}

}  // namespace orvek::datalink
