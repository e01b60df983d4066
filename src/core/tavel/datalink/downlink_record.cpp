#include "core/tavel/datalink/downlink_record.h"

#include <fmt/format.h>

#include "core/tavel/datalink/notice_text.h"
#include "core/tavel/datalink/uplink_summary.h"

namespace orvek::datalink {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

const json::Value& at(const DetailMap& d, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = d.find(key);
  return v ? *v : kNull;
}

std::string T(const DetailMap& d, std::string_view key) { return value_text(at(d, key)); }
std::string T(const DetailMap& d, std::string_view key, std::string_view fallback) {
  return value_text_or(at(d, key), fallback);
}
std::uint64_t N(const DetailMap& d, std::string_view key) {
  const json::Value& v = at(d, key);
  return v.kind() == json::Kind::u64 ? v.as_u64() : 0;
}
bool is_u64(const json::Value& v) { return v.kind() == json::Kind::u64; }
bool is_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }
bool is_text(const json::Value& v, std::string_view s) { return v.is_string() && v.as_string() == s; }

// The first n characters (UTF-8 aware, so a cut never splits a character).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string channel_text(const DetailMap& d) {
  const json::Value& c = at(d, "channel");
  return is_u64(c) ? fmt::format("ch{:02}", c.as_u64()) : "ch--";
}

std::string binary2(std::uint64_t v) { return fmt::format("{:02b}", v); }

std::string versions_text(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= v.size(); i += 4) {
    if (!out.empty()) out += '/';
    out += v.substr(i, 4);
  }
  return out;
}

std::string class_text(const DetailMap& d) { return class_summary_text(&d); }

std::string registration_summary(const DetailMap& d) {
  std::string car = T(d, "car_name");
  if (car.empty()) car = T(d, "car_type_name");
  if (car.empty()) car = T(d, "car_type");
  std::string station;
  if (const json::Value& st = at(d, "station"); st.is_object()) {
    const json::Value* name = st.as_object().find("station");
    station = name ? value_text(*name) : std::string();
    if (station.empty()) {
      const json::Value* hex = st.as_object().find("hex");
      station = hex ? value_text(*hex) : std::string();
    }
  }
  std::string cab = "-", phase, mark;
  if (const json::Value& cs = at(d, "cab_state"); cs.is_object()) {
    const json::Object& o = cs.as_object();
    const json::Value* lead_v = o.find("leading_cab");
    const json::Value* trail_v = o.find("trailing_cab");
    const bool lead = lead_v && lead_v->is_bool() && lead_v->as_bool();
    const bool x = trail_v && trail_v->is_bool() ? (lead != trail_v->as_bool()) : lead;
    const json::Value* numbered = o.find("numbered");
    if (x && numbered && is_true(*numbered)) cab = lead ? "先頭" : "後部";
    if (const json::Value* p = o.find("number_phase")) {
      if (is_text(*p, "出区前・入区時")) phase = " 出区前/入区";
      else if (is_text(*p, "再設定")) phase = " 再設定";
    }
    if (const json::Value* n = o.find("dispatch_notice"); n && is_true(*n)) mark = " 通告あり";
  }
  return T(d, "train_no", "(番号なし)") + " " + class_text(d) + " 編成" + T(d, "formation") + " " + car + " 無線機" +
         T(d, "radio_number", "-") + " " + station + " 運転台:" + cab + phase + mark;
}

std::string notice_label(const DetailMap& d) {
  const json::Value& l = at(d, "layout");
  if (l.is_string()) {
    const std::string& s = l.as_string();
    if (s == "0x1c") return "配信通知";
    if (s == "0x17") return "確認";
    if (s == "0x1a") return "通知0x1a";
    if (s == "0x1f") return "通知0x1f";
  }
  return "通知";
}

std::string fragment_summary(const DetailMap& d) {
  const std::string reception = is_text(at(d, "reception"), "unverified") ? "未検証を含む断片" : "断片";
  std::string progress;
  if (const json::Value& pt = at(d, "parts_total"); is_u64(pt)) {
    const json::Value& seen = at(d, "parts_seen");
    progress = fmt::format("{}/{}パート", seen.is_array() ? seen.as_array().size() : 0, pt.as_u64());
  } else {
    std::uint64_t words = 0;
    if (const json::Value& w = at(d, "words_received"); is_u64(w)) words = w.as_u64();
    else if (const json::Value& s = at(d, "words_seen"); s.is_array()) words = s.as_array().size();
    const json::Value& t = at(d, "words_total");
    progress = fmt::format("{}/{}語", words, is_u64(t) ? std::to_string(t.as_u64()) : std::string("?"));
  }
  std::string snippet = clip_text(T(d, "title"), 64);
  if (snippet.empty()) {
    const std::string body = T(d, "body_text");
    if (significant_char_count(body) > 0) snippet = compact_text(body, 40, false);
    else if (d.find("message_id"))
      snippet = fmt::format("[{}] 通告{} ID{}", T(d, "category", "-"), T(d, "notice_number", "-"), T(d, "message_id"));
    else snippet = compact_text(T(d, "text"), 40, false);
  }
  return rtrim(fmt::format("通告({}) {} {}", reception, progress, snippet));
}

bool notice_layout_text(const DetailMap& d) {
  const json::Value& l = at(d, "layout");
  return l.is_string() && (l.as_string() == "0x10" || l.as_string() == "0x12");
}

}  // namespace

std::string summarize_record(std::string_view kind, const DetailMap& d) {
  if (kind == "call") {
    const json::Value& role = at(d, "role");
    const char* cab = is_text(role, "leading_cab") ? "先頭運転台" : is_text(role, "trailing_cab") ? "後部運転台" : "-";
    return channel_text(d) + " 通番" + T(d, "call_serial") + " " + T(d, "train_no", "-") + " " + cab;
  }
  if (kind == "call_radio") return channel_text(d) + " 通番" + T(d, "call_serial") + " 無線機" + T(d, "radio_number");
  if (kind == "call_end") return channel_text(d) + " 通番" + T(d, "call_serial") + " 終了";
  if (kind == "call_setup") {
    std::string tail;
    if (is_true(at(d, "connects"))) tail = " 呼の成立";
    else if (const json::Value& s = at(d, "step"); is_u64(s)) tail = fmt::format(" 手順{}/2(呼なし)", s.as_u64());
    return T(d, "train_no", "-") + " 運転台" + T(d, "cab") + " 無線機" + T(d, "radio_number", "-") + " 結果" +
           T(d, "result") + tail;
  }
  if (kind == "common_channel_status")
    return std::string("網") + T(d, "network") + " ゾーン" + T(d, "zone_code") + " 共用波" + channel_text(d) +
           fmt::format(" 状態0x{:02x}", N(d, "status"));
  if (kind == "zone_info")
    return std::string("網") + T(d, "network") + " ゾーン" + T(d, "zone_code") + " 系統" + binary2(N(d, "system_bits")) +
           " 宛先ゾーン" + T(d, "dest_zone") + " 版" + versions_text(T(d, "versions")) + " " + T(d, "w22");
  if (kind == "clock") return std::string("日時 ") + T(d, "datetime") + " 通番" + T(d, "counter");
  if (kind == "in_zone") return class_text(d) + " 編成" + T(d, "formation");
  if (kind == "transfer") {
    const std::string target = is_true(at(d, "to_all")) ? "全列車" : class_text(d) + " 編成" + T(d, "formation");
    return target + fmt::format(" 通番{:04x}", N(d, "serial")) + " 種別" + T(d, "record_kind") + " 日時" +
           T(d, "stamp", "-");
  }
  if (kind == "registration") return registration_summary(d);
  if (kind == "notice") {
    if (notice_layout_text(d))
      return rtrim(std::string("[") + T(d, "category", "-") + "] " + T(d, "title") + " " + T(d, "from_station") + "→" +
                   T(d, "to_station") + " " + T(d, "train_no"));
    return notice_label(d) + " [" + T(d, "category", "-") + "] 通告" + T(d, "notice_number");
  }
  if (kind == "notice_fragment") return fragment_summary(d);
  if (kind == "unknown_word") return std::string("不明な語 slot ") + T(d, "slot") + " " + first_chars(T(d, "word"), 16) + std::string(kEllipsis);
  return std::string("型") + T(d, "type") + " " + first_chars(T(d, "sdu"), 32);
}

DatalinkRecord make_datalink_record(const TableSet& tables, std::uint64_t position, std::uint8_t slot,
                                    std::string_view kind, DetailMap detail) {
  detail.set("slot", json::Value(std::uint64_t{slot}));
  add_class_fields(class_table(tables), detail);
  DatalinkRecord r;
  r.summary = summarize_record(kind, detail);
  r.detail = json::Value(std::move(detail));
  r.kind = std::string(kind);
  r.position = position;
  r.dir = kDirDown;
  return r;
}

json::Value notice_summary(const DetailMap& d, std::string_view body) {
  DetailMap o;
  o.set("class_code", value_or_null(d, "class_code"));
  o.set("formation", value_or_null(d, "formation"));
  o.set("notice_number", value_or_null(d, "notice_number"));
  o.set("text", json::Value(compact_text(body, 80, true)));
  o.set("title", json::Value(clip_text(value_text(at(d, "title")), 64)));
  return json::Value(std::move(o));
}

void remember_notice(DownlinkState& s, const std::string& id, json::Value summary) {
  if (auto it = s.notice_memory.find(id); it != s.notice_memory.end()) {
    it->second = std::move(summary);
    return;
  }
  s.notice_memory.emplace(id, std::move(summary));
  s.notice_memory_order.push_back(id);
  while (s.notice_memory_order.size() > kNoticeMemoryMax) {
    s.notice_memory.erase(s.notice_memory_order.front());
    s.notice_memory_order.pop_front();
  }
}

}  // namespace orvek::datalink
