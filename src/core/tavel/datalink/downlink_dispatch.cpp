#include "core/tavel/datalink/downlink_dispatch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/tavel/datalink/downlink_fields.h"
#include "core/tavel/datalink/codes/date_time.h"
#include "core/tavel/datalink/downlink_assembly.h"
#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/downlink_record.h"
#include "core/tavel/datalink/notice_layout.h"
#include "core/tavel/datalink/train_number.h"

namespace orvek::datalink {
namespace {

using Bytes = std::span<const std::uint8_t>;



json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value stamp_value(Bytes six) {
  const auto f = parse_bcd_datetime(six, 6, true);
  if (!f) return json::Value();
  return opt_text(format_datetime(f->year, f->month, f->day, f->hour, f->minute, f->second));
}

DetailMap registration(const TableSet& tables, Bytes b) {
  DetailMap d;
  DetailMap cab;
  cab.set("raw", json::Value(hex_range(b, 3, 6)));
  cab.set("leading_cab", json::Value((b[3] & 0x40) != 0));
  cab.set("trailing_cab", json::Value((b[3] & 0x80) != 0));
  cab.set("active_radio", json::Value((b[3] & 0x20) != 0));
  cab.set("vehicle_info", json::Value((b[3] & 0x10) != 0));
  const unsigned phase = b[4] & 0x7F;
  cab.set("numbered", json::Value(phase != 3));
  cab.set("dispatch_notice", json::Value((b[4] & 0x80) != 0));
  static constexpr const char* kPhases[] = {nullptr, "新規設定", "再設定", "未設定", "出区前・入区時"};
  cab.set("number_phase", phase >= 1 && phase <= 4 ? json::Value(kPhases[phase]) : json::Value());
  const bool prefixed = (b[5] >> 6) == 2;
  cab.set("number_prefix", prefixed ? json::Value(unsigned{b[5] & 0x3Fu}) : json::Value());
  cab.set("second", json::Value(unsigned{b[4]}));
  cab.set("third", json::Value(unsigned{b[5]}));
  d.set("cab_state", json::Value(std::move(cab)));
  d.set("train_no", opt_text(train_no_with_kind(prefixed ? b[5] & 0x3F : 0, b[6], b[7], b[8])));
  d.set("train_digits", json::Value(hex_range(b, 6, 8)));
  d.set("letter_code", json::Value(unsigned{b[8]}));
  const std::string class_code = hex_range(b, 9, 11);
  d.set("class_code", json::Value(class_code));
  d.set("formation", json::Value(hex2(b[11])));
  const CarCode car{b[12], b[13], b[14], b[15], b[16]};
  const CarCodeFields cn = code_name_value(tables, car, class_code);
  d.set("car_kind", opt_text(cn.car_kind));
  d.set("car_series", opt_text(cn.car_series));
  d.set("car_number", opt_text(cn.car_number));
  d.set("car_name", opt_text(cn.car_name));
  d.set("car_kind_code", json::Value(hex0x(b[12])));
  const std::string car_type = hex_range(b, 14, 16);
  d.set("car_type", json::Value(car_type));
  d.set("car_type_name", opt_text(code_pair_value(tables, car_type, class_code, car)));
  d.set("station", line_code_json(tables, b.subspan(17, 3)));
  d.set("radio_number", bcd_ok(b[22]) && bcd_ok(b[23]) ? json::Value(100 * bcd(b[22]) + bcd(b[23])) : json::Value());
  d.set("flag", json::Value(unsigned{b[24]}));
  d.set("registered_at", stamp_value(b.subspan(25, 6)));
  return d;
}

// Records the message's time; true when it is to be reported.
bool in_zone_reported(DownlinkState& s, Bytes b, double t) {
  const std::string key(b.begin(), b.end());
  bool fresh = false;
  double p = 0;
  if (auto it = s.in_zone_seen.find(key); it != s.in_zone_seen.end()) {
    p = it->second;
    it->second = t;
  } else {
    s.in_zone_seen.emplace(key, t);
    fresh = true;
  }
  auto& m = s.in_zone_seen;
  if (m.size() > kInZoneMemoryMax) {
    if (!std::isnan(t))
      std::erase_if(m, [&](const auto& e) { return !std::isnan(e.second) && e.second < t - 300.0; });
    if (m.size() > kInZoneMemoryMax) {
      std::vector<double> times;
      for (const auto& e : m)
        if (!std::isnan(e.second)) times.push_back(e.second);
      std::sort(times.begin(), times.end());
      const std::size_t idx = m.size() - kInZoneMemoryMax;
      const double cutoff = idx < times.size() ? times[idx] : std::numeric_limits<double>::infinity();
      std::erase_if(m, [&](const auto& e) { return std::isnan(e.second) || e.second < cutoff; });
    }
    while (m.size() > kInZoneMemoryMax) m.erase(m.begin());
  }
  return fresh || s.repeat_in_zone || std::isnan(t) || std::isnan(p) || t - p > 300.0;
}

DetailMap transfer(Bytes b) {
  DetailMap d;
  d.set("to_all", json::Value(b[2] == 4));
  d.set("class_code", json::Value(hex_range(b, 3, 5)));
  d.set("formation", json::Value(hex2(b[5])));
  d.set("serial", json::Value(unsigned{b[8]} << 8 | b[9]));
  d.set("record_kind", json::Value(hex0x(b[10])));
  d.set("stamp", stamp_value(b.subspan(15, 6)));
  d.set("data_kind", json::Value(hex0x(b[21])));
  std::uint32_t sum = 0;
  for (std::size_t i = 15; i < b.size(); ++i) sum = (sum + b[i]) & 0xFFFF;
  d.set("checksum_ok", json::Value(sum == (unsigned{b[13]} << 8 | b[14])));
  return d;
}

bool clock_matches(Bytes b) {
  static constexpr std::uint8_t kHead[] = {0x11, 0x13, 0x04, 0x00, 0x00, 0x00, 0x24, 0x02, 0x63};
  static constexpr std::uint8_t kMid[] = {0x45, 0x91, 0x21};
  return b.size() == 21 && std::equal(std::begin(kHead), std::end(kHead), b.begin()) &&
         std::equal(std::begin(kMid), std::end(kMid), b.begin() + 10) && b[18] == 0 && b[19] == 0;
}

std::vector<DatalinkRecord> one(const DownlinkState& s, const MessageContext& c, std::string_view kind, DetailMap d,
                                Bytes b, std::string_view address) {
  d.set("sdu", json::Value(bytes_to_hex(b)));
  d.set("address", json::Value(std::string(address)));
  std::vector<DatalinkRecord> out;
  out.push_back(make_datalink_record(tables_or_empty(s.tables), c.position, c.slot, kind, std::move(d)));
  return out;
}

std::vector<DatalinkRecord> notice_or_unit(DownlinkState& s, const MessageContext& c, std::string_view address,
                                           Bytes b) {
  const bool notice_type = b[0] == 0x01 || b[0] == 0x03;
  if (notice_type) {
    const auto h = parse_message_header(b.first(std::min<std::size_t>(b.size(), 24)));
    if (h && h->multi_part && is_notice_layout(h->map) && s.pending && s.pending->start_position == c.position)
      return store_notice_part(s, *s.pending);
  }
  DetailMap d;
  d.set("type", json::Value(hex0x(b[0])));
  std::optional<DetailMap> layout = notice_type ? notice_layout(b) : std::nullopt;
  if (!layout) return one(s, c, "sdu", std::move(d), b, address);
  for (const json::Member& m : *layout) d.set(m.key, m.value);
  if (is_notice_layout(d)) {
    if (const json::Value* id = d.find("message_id"); id && id->is_string()) {
      const json::Value* t = d.find("text");
      const std::string text = !t || t->is_null() ? std::string() : t->is_string() ? t->as_string() : value_text(*t);
      remember_notice(s, id->as_string(), notice_summary(d, text));
    }
    const json::Value* ok = d.find("checksum_ok");
    const bool verified = ok && ok->is_bool() && ok->as_bool();
    d.set("complete", json::Value(true));
    d.set("reception", json::Value(verified ? "verified" : "checksum_failed"));
  }
  if (const json::Value* r = d.find("refers_to_message_id"); r && r->is_string()) {
    const auto it = s.notice_memory.find(std::string(r->as_string()));
    d.set("refers_to", it != s.notice_memory.end() ? it->second : json::Value());
  }
  return one(s, c, "notice", std::move(d), b, address);
}

}  // namespace

std::vector<DatalinkRecord> dispatch_downlink(DownlinkState& s, const MessageContext& c, std::string_view address,
                                              std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n == 0) return {};
  if (n == 1 || b[1] != n - 2) {
    DetailMap d;
    d.set("type", json::Value(hex0x(b[0])));
    d.set("reason", json::Value("length"));
    return one(s, c, "sdu", std::move(d), b, address);
  }
  if (n == 31 && b[0] == 0x05) return one(s, c, "registration", registration(tables_or_empty(s.tables), b), b, address);
  if (n == 18 && b[0] == 0x51 && b[1] == 0x10 && b[2] == 0x00) {
    if (!in_zone_reported(s, b, c.time)) return {};
    DetailMap d;
    d.set("class_code", json::Value(hex_range(b, 3, 5)));
    d.set("formation", json::Value(hex2(b[5])));
    return one(s, c, "in_zone", std::move(d), b, address);
  }
  if (n >= 23 && b[0] == 0x15 && b[6] == 0x10 && b[7] == 0x04) return one(s, c, "transfer", transfer(b), b, address);
  if (clock_matches(b)) {
    if (const auto f = parse_bcd_datetime(b.subspan(13, 5), 5, false)) {
      DetailMap d;
      d.set("datetime", json::Value(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", f->year, f->month, f->day,
                                                f->hour, f->minute)));
      d.set("counter", json::Value(hex2(b[9])));
      d.set("trailer", json::Value(hex2(b[20])));
      return one(s, c, "clock", std::move(d), b, address);
    }
  }
  return notice_or_unit(s, c, address, b);
}

json::Value decode_channel_entry(std::span<const std::uint8_t, 11> e) {
  DetailMap d;
  const bool ch_ok = e[0] < 0xA0 && (e[0] & 0x0F) < 10;
  d.set("channel", ch_ok ? json::Value(bcd(e[0])) : json::Value());
  d.set("frequency_hz", ch_ok ? json::Value(std::uint64_t{352531250} + 6250u * bcd(e[0])) : json::Value());
  d.set("status", json::Value(unsigned{e[1]}));
  d.set("busy", json::Value(e[1] != 0));
  d.set("call_serial", json::Value(unsigned{e[2]}));
  d.set("number_state", number_state_value(e[3]));
  d.set("train_no", e[3] != 0 ? opt_text(train_no_text(e[4], e[5], e[6])) : json::Value());
  json::Value role;
  if (e[7] == 0x41) role = json::Value("leading_cab");
  else if (e[7] == 0x42) role = json::Value("trailing_cab");
  else if (e[7] != 0x40) role = json::Value(hex0x(e[7]));
  d.set("role", std::move(role));
  d.set("radio_number", e[10] == 0x80 ? json::Value((unsigned{e[8]} & 0x1F) * 256 + e[9]) : json::Value());
  return json::Value(std::move(d));
}

std::vector<DatalinkRecord> record_unknown_word(DownlinkState& s, std::uint64_t position, std::uint8_t slot,
                                                std::span<const std::uint8_t, 28> word, std::string_view reason) {
  LinkWord w;
  std::copy(word.begin(), word.end(), w.begin());
  auto& ring = s.unknown_words[slot];
  if (std::find(ring.begin(), ring.end(), w) != ring.end()) return {};
  ring.push_back(w);
  if (ring.size() > kUnknownWordsPerSlot) ring.pop_front();
  DetailMap d;
  d.set("address", json::Value(bytes_to_hex(word.subspan(1, 2))));
  d.set("word", json::Value(bytes_to_hex(word)));
  d.set("reason", json::Value(std::string(reason)));
  std::vector<DatalinkRecord> out;
  out.push_back(make_datalink_record(tables_or_empty(s.tables), position, slot, "unknown_word", std::move(d)));
  return out;
}

json::Value number_state_value(std::uint8_t v) {
  if (v == 0) return json::Value();
  if (v == 0x80) return json::Value("numbered");
  if (v == 0xC2) return json::Value("unnumbered");
  return json::Value(hex0x(v));
}

const json::Value* body_or_text(const DetailMap& d) {
  if (const json::Value* v = d.find("body_text")) return v;
  return d.find("text");
}

}  // namespace orvek::datalink
