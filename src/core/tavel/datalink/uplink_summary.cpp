#include "core/tavel/datalink/uplink_summary.h"


namespace orvek::datalink {
namespace {

const json::Value* get(const DetailMap* map, std::string_view key) { return map ? map->find(key) : nullptr; }

std::string string_or(const DetailMap* map, std::string_view key, std::string_view fallback) {
  const json::Value* v = get(map, key);
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// HH:MM:SS of "YYYY-MM-DDTHH:MM:SS+09:00".
std::string time_part(const DetailMap* map) {
  const json::Value* v = get(map, "data_time");
  if (!v || !v->is_string()) return "-";
  const std::string& s = v->as_string();
  if (s.size() < 19 || utf8_continuation(s[11]) || (s.size() > 19 && utf8_continuation(s[19]))) return "-";
  return s.substr(11, 8);
}

}  // namespace

std::string tail_summary_text(const DetailMap* map) {
  return string_or(map, "train_no", "-") + " " + string_or(map, "direction", "-") + " id" +
         string_or(map, "id14", "");
}

std::string report_summary_text(const DetailMap* map) {
  std::string km = "0.000";
  if (const json::Value* pc = get(map, "position_counter"); pc && pc->kind() == json::Kind::u64)
  {
    std::string frac = std::to_string(pc->as_u64() % 1000);
    km = std::to_string(pc->as_u64() / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
  }
  std::string out = string_or(map, "train_no", "-") + " " + time_part(map) + " 位置" + km + "km";
  if (const json::Value* vf = get(map, "verified_fields"); vf && vf->is_object() &&
                                                            is_true(vf->as_object().find("dispatch_notice")))
    out += " 通告あり";
  if (is_true(get(map, "linked_a"))) out += " (A連結)";
  if (get(map, "accepted_by")) out += " (FEC)";
  return out;
}

std::string class_summary_text(const DetailMap* map) {
  std::string code;
  if (const json::Value* v = get(map, "class_code"); v && !v->is_null()) code = value_text(*v);
  if (const json::Value* label = get(map, "class_label"); label && label->is_string())
    return label->as_string() + "(" + code + ")";
  return "クラス" + code;
}

}  // namespace orvek::datalink
