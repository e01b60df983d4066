/*
 * Reads single fields out of a descrambled slot by fixed bit position and gathers them into detail
 * maps. The same bits are often read twice, once MSB-first and once as packed bytes, and each
 * reading gets its own key. data_time_report is the strict path, where one failed check drops the
 * whole report, while the map builders put null in place of a field that does not decode.
 * linked_data_time_report first runs the link block over two slots and then feeds the corrected
 * bits to data_time_report. No function here changes the uplink state.
 */
#include "core/tavel/datalink/uplink_fields.h"

#include <array>
#include <cmath>

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/date_time.h"
#include "core/tavel/datalink/train_number.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {
namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) { return bytes_to_hex(bytes); }

json::Value u64(std::uint64_t v) { return json::Value(v); }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the counted year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and
  // doe 135080, and the return line comes to 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

json::Value number_phase_value(std::uint8_t v) {
  switch (v) {
    case 1: return json::Value("新規設定");
    case 2: return json::Value("再設定");
    case 3: return json::Value("未設定");
    case 4: return json::Value("出区前・入区時");
    default: return json::Value();
  }
}

}  // namespace

std::string hex_prefixed(std::uint64_t value, unsigned digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // A do loop, so that value 0 still yields one digit; with digits = 4 it becomes "0x0000".
  do {
    hex.insert(hex.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (hex.size() < digits) hex.insert(0, digits - hex.size(), '0');
  return "0x" + hex;
}

json::Value bcd_text_or_null(std::uint8_t b) {
  if (!valid_bcd(b)) return json::Value();
  return json::Value(bytes_to_hex(std::span<const std::uint8_t>(&b, 1)));
}

DetailMap report_a_fields(BitSpan bits) {
  // Both readings start at bit 142. key16 takes the first bit as most significant, and its low 14
  // bits are id14; p takes the first bit of each byte as least significant and gives zone (top 3
  // bits) and radio number (low 13). The two numbers are therefore not interchangeable.
  const auto key16 = static_cast<std::uint16_t>(msb_value(bits, 142, 16));
  const auto id14 = static_cast<std::uint16_t>(key16 & 0x3FFF);
  const auto p = packed<2>(bits, 142);
  const unsigned u = static_cast<unsigned>(p[0]) << 8 | p[1];
  const auto formation = packed<1>(bits, 302);
  DetailMap m;
  m.set("record_key", json::Value(hex_prefixed(key16, 4)));
  m.set("zone", u64(u >> 13));
  m.set("radio_number", u64(u & 0x1FFF));
  m.set("formation", json::Value(hex_of(formation)));
  m.set("id14", json::Value(hex_prefixed(id14, 4)));
  m.set("id14_decimal", u64(id14));
  // id14 splits into 4, 2 and 8 bits: 0x1234 gives group 4, channel_field 2 and number 52.
  m.set("group", u64(id14 >> 10));
  m.set("channel_field", u64((id14 >> 8) & 3));
  m.set("number", u64(id14 & 0xFF));
  m.set("poll_byte", json::Value(hex_prefixed(msb_value(bits, 302, 8), 2)));
  // A fixed text, not a check made here: the caller must have a successful outer decode before it
  // asks for these fields.
  m.set("verified", json::Value("CRC+RS"));
  return m;
}

void add_formation_by_key(const UplinkState& state, DetailMap& map) {
  const json::Value* key = map.find("record_key");
  if (!key || !key->is_string()) return;
  // The memory is keyed by the text of record_key, so its prefix, letter case and width must match
  // the stored keys exactly.
  const auto it = state.formation_memory.find(key->as_string());
  if (it != state.formation_memory.end()) map.set("formation_by_key", json::Value(it->second));
}

DetailMap train_tail_fields(BitSpan bits) {
  const auto t = packed<3>(bits, 310);
  const bool valid = valid_bcd(t[0]) && valid_bcd(t[1]);
  // Computed even for bad digits, but used only when valid is set.
  const unsigned number = 100 * bcd_value(t[0]) + bcd_value(t[1]);
  const auto m16 = static_cast<std::uint16_t>(msb_value(bits, 278, 16));
  DetailMap m;
  m.set("marker_270_278", json::Value(hex_prefixed(msb_value(bits, 270, 8), 2)));
  m.set("train_field_tail", json::Value(hex_of(t)));
  // Only the letter suffixes 1 to 26 give a train_no here: 12 34 0D becomes "1234M". With another
  // suffix train_no is null, while train_number still carries the digits.
  if (valid && t[2] >= 1 && t[2] <= 26)
    m.set("train_no", json::Value(std::to_string(number) + static_cast<char>('A' + t[2] - 1)));
  else
    m.set("train_no", json::Value());
  m.set("train_number", valid ? u64(number) : json::Value());
  m.set("train_suffix_code", u64(t[2]));
  m.set("direction_code", json::Value(hex_prefixed(m16, 4)));
  m.set("direction", m16 == 0x89F9 ? json::Value("up") : m16 == 0x89FE ? json::Value("down") : json::Value());
  m.set("state_294_302_raw", json::Value(hex_prefixed(msb_value(bits, 294, 8), 2)));
  m.set("state_294_302_lsb_octet", json::Value(hex_prefixed(packed<1>(bits, 294)[0], 2)));
  return m;
}

json::Value link_fec_value(const tavel::LinkPayload* link) {
  DetailMap m;
  // A null link is a normal input and means that no block was decoded; corrected_symbols is then
  // null rather than 0.
  m.set("verified", json::Value(link != nullptr));
  m.set("corrected_symbols", link ? u64(link->corrected) : json::Value());
  return json::Value(std::move(m));
}

std::optional<DataTime> data_time_field(BitSpan bits) {
  const auto b = packed<6>(bits, 30);
  std::array<unsigned, 6> v{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!valid_bcd(b[i])) return std::nullopt;
    v[i] = bcd_value(b[i]);
  }
  // The digit check alone would let month 13 through, so a date that format_datetime does not
  // accept ends here, before the day count is made from it.
  const auto text = format_datetime(2000 + v[0], v[1], v[2], v[3], v[4], v[5]);
  if (!text) return std::nullopt;
  const std::int64_t days = days_from_civil(2000 + v[0], v[1], v[2]);
  // The slot carries local time at UTC+9, so 9 * 3600 = 32400 seconds come off to reach Unix time:
  // midnight on 1 May is 15:00 UTC on 30 April.
  const std::int64_t s = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5] - 32400;
  return DataTime{*text + "+09:00", static_cast<double>(s)};
}

std::uint32_t position_counter_field(BitSpan bits) {
  const auto p = packed<4>(bits, 278);
  // The bytes are widened before the shift, because a plain byte would be promoted to signed int
  // and a top bit shifted into its sign.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::optional<DetailMap> data_time_report(bool enabled, BitSpan bits, double rx_time) {
  if (!enabled) return std::nullopt;
  const auto marker = packed<3>(bits, 6);
  if (marker[0] != 0x35 || marker[1] != 0x01 || marker[2] != 0x01) return std::nullopt;
  const auto dt = data_time_field(bits);
  if (!dt) return std::nullopt;
  const TrainNumber tn = train_number_field(bits);
  // Also absent when the kind code has no abbreviation, so such a slot gives no report even if its
  // digits are good.
  if (!tn.text) return std::nullopt;
  const double d = rx_time - dt->seconds;
  // NaN needs its own test because a comparison with it is false and would let it pass the limit.
  // The sign of d is kept: positive means received after the data time.
  if (std::isnan(d) || std::fabs(d) > 300.0) return std::nullopt;
  const double rounded = std::round(d * 1000.0) / 1000.0;
  DetailMap m;
  m.set("data_time", json::Value(dt->text));
  m.set("train_no", json::Value(*tn.text));
  m.set("prefix_code", json::Value(hex_prefixed(tn.raw[0], 2)));
  m.set("train_field", json::Value(hex_of(tn.raw)));
  m.set("position_counter", u64(position_counter_field(bits)));
  m.set("unknown_after_train", json::Value("0x" + hex_of(packed<2>(bits, 126))));
  m.set("rx_minus_data_seconds", std::isfinite(rounded) ? json::Value(rounded) : json::Value());
  return m;
}

std::optional<LinkedReport> linked_data_time_report(const SlotBits& previous, const SlotBits& current,
                                                    double rx_time) {
  auto link = tavel::decode_link_payload(link_slot(previous), link_slot(current));
  if (!link) return std::nullopt;
  // Reads the corrected bits, not those of current, so a marker or digit damaged on reception can
  // still qualify.
  auto r = data_time_report(true, link->second_slot_bits, rx_time);
  if (!r) return std::nullopt;
  return LinkedReport{std::move(*r), *link};
}

json::Value verified_fields_value(const TableSet& tables, BitSpan bits, VerifiedPart part) {
  auto w = packed<10>(bits, 254);
  // Undoes the mask on the first byte of the radio word; it must come before radio_word_repeat is
  // written from w.
  w[0] ^= 0xA2;
  const auto x = packed<2>(bits, 78);
  const std::uint32_t pc = position_counter_field(bits);
  const auto dt = data_time_field(bits);
  const TrainNumber tn = train_number_field(bits);
  const auto cls = packed<2>(bits, 126);
  DetailMap m;
  m.set("data_time", dt ? json::Value(dt->text) : json::Value());
  m.set("train_no", tn.text_with_kind ? json::Value(*tn.text_with_kind) : json::Value());
  m.set("cab_state", json::Value(hex_of(x)));
  // One byte holds two fields, the notice in the top bit and the phase in the low seven: 0x82
  // gives true and phase 2.
  m.set("dispatch_notice", json::Value((x[1] & 0x80) != 0));
  m.set("number_phase", number_phase_value(x[1] & 0x7F));
  m.set("class_code", valid_bcd(cls[0]) && valid_bcd(cls[1]) ? json::Value(hex_of(cls)) : json::Value());
  if (part == VerifiedPart::head) return json::Value(std::move(m));
  m.set("radio_word_repeat", json::Value(hex_of(std::span(w).first(2))));
  m.set("formation", bcd_text_or_null(w[2]));
  m.set("position_counter", u64(pc));
  // The counter is in metres, so 12345 gives 12.345 km. Zero is treated as no position and gives
  // null here, while position_counter still shows the 0.
  m.set("kilopost_from_tokyo_km", pc != 0 ? json::Value(pc / 1000.0) : json::Value());
  m.set("last_station", line_code_json(tables, packed<3>(bits, 310)));
  return json::Value(std::move(m));
}

void link_report_a(DetailMap& report, const DetailMap* a, bool accepted, DetailMap& extra) {
  report.set("linked_a", json::Value(a != nullptr));
  if (a) {
    for (const char* key : {"record_key", "id14", "group", "channel_field", "number", "poll_byte"})
      report.set(key, value_or_null(*a, key));
  }
  if (accepted) report.set("accepted_by", json::Value("link FEC"));
  // Must stay after the other entries, so that a key present in both ends with the value from
  // extra. The map is then emptied, so a second call cannot add the same entries again.
  for (const json::Member& e : extra) report.set(e.key, e.value);
  extra = DetailMap();
}

json::Value radio_number_of(const DetailMap& map) { return value_or_null(map, "radio_number"); }

}  // namespace orvek::datalink
