#include "core/tavel/datalink/record.h"

#include "base/json/write.h"
#include "core/tavel/datalink/notice_text.h"

namespace orvek::datalink {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::string_view kMiddleDot = "\xC2\xB7";   // U+00B7
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

json::Value value_or_null(const DetailMap& map, std::string_view key) {
  const json::Value* v = map.find(key);
  return v ? *v : json::Value();
}

std::string value_text(const json::Value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.as_string();
  return json::write_compact(v);
}

std::string value_text_or(const json::Value& v, std::string_view fallback) {
  if (v.is_null() || (v.is_string() && v.as_string().empty())) return std::string(fallback);
  return value_text(v);
}

std::string compact_text(std::string_view text, std::size_t n, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.size() >= 4 && rest[0] == '<' && is_hex_digit(rest[1]) && is_hex_digit(rest[2]) && rest[3] == '>') {
      i += 4;
    } else if (rest.starts_with(kMiddleDot)) {
      i += kMiddleDot.size();
    } else if (rest.starts_with(kEllipsis)) {
      if (!out.ends_with(kEllipsis)) out += kEllipsis;
      i += kEllipsis.size();
    } else if (rest[0] == '\n' || rest[0] == '\r') {
      if (keep_line_breaks) {
        if (rest[0] == '\n') out += '\n';
      } else if (!out.ends_with(' ')) {
        out += ' ';
      }
      ++i;
    } else {
      // Bytes of any other character go through unchanged; the patterns above never start inside one.
      out += rest[0];
      ++i;
    }
  }
  return clip_text(out, n);
}

void add_class_fields(const ClassTable& classes, DetailMap& detail) {
  const json::Value* code = detail.find("class_code");
  if (!code || !code->is_string()) return;
  std::string lower = code->as_string();
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto it = classes.find(lower);
  if (it == classes.end()) return;
  detail.set("class_label", json::Value(it->second.label));
  if (!it->second.affiliation.empty()) detail.set("class_fleet", json::Value(it->second.affiliation));
}

StationLookup station_lookup(const TableSet& tables) {
  return [&tables](std::uint8_t line, std::uint16_t code) -> std::optional<StationName> {
    const StationEntry* e = tables.find_station(line, code);
    if (!e) return std::nullopt;
    return StationName{e->station, e->evidence};
  };
}

json::Value line_code_json(const TableSet& tables, std::span<const std::uint8_t> bytes) {
  const LineCodeValue v = line_code_value(station_lookup(tables), bytes);
  DetailMap o;
  o.set("code", json::Value(std::uint64_t{v.code}));
  o.set("evidence", v.evidence ? json::Value(*v.evidence) : json::Value());
  o.set("hex", json::Value(v.hex));
  o.set("line", json::Value(v.line));
  o.set("station", v.station ? json::Value(*v.station) : json::Value());
  return json::Value(std::move(o));
}

const TableSet& tables_or_empty(const std::shared_ptr<const TableSet>& tables) {
  static const TableSet kEmpty;
  return tables ? *tables : kEmpty;
}

const ClassTable& class_table(const TableSet& tables) {
  static const ClassTable kEmpty;
  return tables.classes ? *tables.classes : kEmpty;
}

}  // namespace orvek::datalink
