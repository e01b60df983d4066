/*
 * Decides what kind of report an uplink slot is and builds its items. parse_uplink descrambles the
 * slot and tries the readings in a fixed order, returning at the first that fits. Reports that
 * span several slots are joined through UplinkState: an A report is kept in pending_a for the B
 * and C steps, and a T1 is kept in t1_slot until its T2 and T3 arrive or it expires. Slots must
 * therefore be passed in the order of their positions, with the same state object.
 */
#include "core/tavel/datalink/uplink_parser.h"

#include <array>

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/datalink/train_number.h"
#include "core/tavel/datalink/uplink_fields.h"
#include "core/tavel/datalink/uplink_reports.h"
#include "core/tavel/datalink/uplink_summary.h"
#include "core/tavel/datalink/codes/word.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::datalink {
namespace {

constexpr std::uint16_t kAReportField = 0xB093;  // raw slot-type field of an A report

using Bytes = std::vector<std::uint8_t>;

json::Value u64(std::uint64_t v) { return json::Value(v); }

// Copies despite the name, so src stays usable. Call order matters for keys found in both maps.
void move_into(DetailMap& dst, const DetailMap& src) {
  for (const json::Member& e : src) dst.set(e.key, e.value);
}

std::string a_summary(const DetailMap& d) {
  const json::Value* id = d.find("id14");
  return "無線機" + value_text(value_or_null(d, "radio_number")) + " ゾーン" + value_text(value_or_null(d, "zone")) +
         " id" + (id && id->is_string() ? id->as_string() : std::string());
}

UplinkItems one(std::string_view kind, DetailMap detail, std::string summary) {
  UplinkItems out;
  out.push_back(UplinkItem{std::move(summary), kind, std::move(detail)});
  return out;
}

// The slot's own CRC+RS covers bits 142..253 only: the byte at 302..309 (formation, read MSB-first the poll
// byte) lies in the tail, which no block has checked yet, so it goes under a key that says so.
void set_tail_aside(DetailMap& detail) {
  DetailMap tail;
  for (const char* key : {"formation", "poll_byte"}) {
    // The value is copied into tail before the erase, since v points into detail.
    if (const json::Value* v = detail.find(key)) tail.set(key, *v);
    detail.erase(key);
  }
  detail.set("unverified_tail", json::Value(std::move(tail)));
}

UplinkItems hold_a(UplinkState& state, SlotBits raw, Bytes descrambled, DetailMap detail) {
  set_tail_aside(detail);
  add_formation_by_key(state, detail);
  // Replaces an A report that was still waiting. The slot is kept in both forms, raw and
  // descrambled, and the two must describe the same bits.
  state.pending_a = PendingA{std::move(raw), std::move(descrambled), {}, std::nullopt, false};
  // Built before detail is moved into the item, as it reads id14, zone and radio number from it.
  std::string summary = a_summary(detail);
  return one("report_a", std::move(detail), std::move(summary));
}

UplinkItems direct_a(UplinkState& state, const SlotBits& slot, const Bytes& descrambled) {
  return hold_a(state, slot, descrambled, report_a_fields(descrambled));
}

UplinkItems outer_code_a(UplinkState& state, const SlotBits& slot, const Bytes& descrambled, const OuterResult& r) {
  Bytes corrected = descrambled;
  store_outer_word(corrected, r.word);
  SlotBits corrected_raw{slot.bits, slot.position, slot.quality};
  // Carries the correction back to the raw form. Raw XOR descrambled is the scrambling bit, and
  // XOR with the corrected bit scrambles it again: raw 1, descrambled 0, corrected 1 gives raw 0.
  // Bits the correction left alone come out as received.
  for (std::size_t i = 0; i < corrected_raw.bits.size(); ++i)
    corrected_raw.bits[i] = static_cast<std::uint8_t>(slot.bits[i] ^ descrambled[i] ^ corrected[i]);
  DetailMap detail = report_a_fields(corrected);
  detail.set("outer_erasures", u64(r.corrected));
  return hold_a(state, std::move(corrected_raw), std::move(corrected), std::move(detail));
}

UplinkItems t1(UplinkState& state, const SlotBits& slot, const Bytes& descrambled, const OuterWord& w) {
  const auto id14 = static_cast<std::uint16_t>(msb_value(descrambled, 144, 14));
  DetailMap d;
  d.set("id14", json::Value(hex_prefixed(id14, 4)));
  d.set("id14_decimal", u64(id14));
  d.set("source32", json::Value(bytes_to_hex(std::span(w).first(4))));
  // Overlaps the last two bytes of source32. Since parse_uplink calls t1 only for a word with EF
  // 08 00 A1 in bytes 2 to 5, this is "ef08" and signal16 is "0x00a1".
  d.set("subtype16", json::Value(bytes_to_hex(std::span(w).subspan(2, 2))));
  d.set("signal16", json::Value(hex_prefixed(static_cast<unsigned>(w[4]) << 8 | w[5], 4)));
  d.set("repeat14", json::Value(hex_prefixed(msb_value(descrambled, 256, 14), 4)));
  d.set("poll_byte", json::Value(hex_prefixed(msb_value(descrambled, 302, 8), 2)));
  d.set("verified", json::Value("CRC+RS"));
  move_into(d, train_tail_fields(descrambled));
  // A new T1 replaces the held one together with its T2. t_continuation later needs the raw slot
  // and its position, id14 for the repeat test, and t2 and t3 take the train fields from the
  // descrambled bits.
  state.t1_slot = HeldT1{slot, descrambled, std::nullopt, id14};
  std::string summary = tail_summary_text(&d);
  return one("t1", std::move(d), std::move(summary));
}

json::Value t2_verified_fields(const TableSet& tables, const tavel::LinkPayload& link) {
  std::array<std::uint8_t, 17> P{};
  // P[i] starts at slot bit 6 + 8 * i, so the 17 bytes span bits 6 to 141. They come from the
  // corrected second slot of the block.
  pack_bits_into(link.second_slot_bits, 6, P);
  const CarCode car{P[2], P[3], P[4], P[5], P[6]};
  std::optional<std::string> rt;
  // P[4] and P[5] are also bytes 2 and 3 of car: the last two series digits and the first half of
  // the car number. The digit check gives code_pair_value the decimal text it requires.
  if (valid_bcd(P[4]) && valid_bcd(P[5])) rt = bytes_to_hex(std::span(P).subspan(4, 2));
  // No line code is passed, so the metro naming is never used for these cars.
  const CarCodeFields cn = code_name_value(tables, car, std::nullopt);
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  std::optional<std::string> type_name;
  if (rt) type_name = code_pair_value(tables, *rt, std::nullopt, car);
  std::array<std::uint8_t, 10> tail{};
  pack_bits_into(link.second_slot_bits, 254, tail);
  DetailMap m;
  m.set("formation", bcd_text_or_null(P[1]));
  m.set("car_kind", opt(cn.car_kind));
  m.set("car_kind_code", json::Value(hex_prefixed(P[2], 2)));
  m.set("car_series", opt(cn.car_series));
  m.set("car_number", opt(cn.car_number));
  m.set("car_name", opt(cn.car_name));
  m.set("car_type_name", opt(type_name));
  m.set("car_type", opt(rt));
  m.set("unit", json::Value(bytes_to_hex(std::span(P).subspan(14, 1))));
  m.set("partner_class", valid_bcd(P[15]) && valid_bcd(P[16]) ? json::Value(bytes_to_hex(std::span(P).subspan(15, 2)))
                                                              : json::Value());
  m.set("last_station", line_code_json(tables, std::span(P).subspan(7, 3)));
  // Two digits per byte: 12 34 gives 1234. This is a BCD field, unlike the 13-bit radio_number of
  // an A report.
  m.set("radio_number", valid_bcd(P[12]) && valid_bcd(P[13]) ? u64(100 * bcd_value(P[12]) + bcd_value(P[13]))
                                                             : json::Value());
  // Only reported: a mismatch sets false and does not reject the T2.
  m.set("fixed_ok", json::Value(P[2] == 0x34 && P[3] == 0xF2 && P[10] == 0x20 && P[11] == 0x03));
  m.set("tail", json::Value(bytes_to_hex(tail)));
  return json::Value(std::move(m));
}

UplinkItems t2(UplinkState& state, const Bytes& descrambled, const SlotBits& slot, const tavel::LinkPayload& link) {
  HeldT1& T = *state.t1_slot;
  // Keeps this slot and the first two bytes of its link data, which the T3 must repeat. The caller
  // guarantees that t1_slot holds a value.
  T.t2 = HeldT2{slot, {link.data[0], link.data[1]}};
  DetailMap d;
  d.set("link_fec", link_fec_value(&link));
  d.set("verified_fields", t2_verified_fields(tables_or_empty(state.tables), link));
  d.set("id14", json::Value(hex_prefixed(T.id14, 4)));
  d.set("repeat14", json::Value(hex_prefixed(msb_value(descrambled, 256, 14), 4)));
  d.set("state_64_96", json::Value(hex_prefixed(msb_value(descrambled, 64, 32), 8)));
  // Taken from the held T1, not from this slot, so T1, T2 and T3 carry the same train fields.
  move_into(d, train_tail_fields(T.descrambled));
  d.set("recognized_by", json::Value("T1 continuation and id14 XOR 0x0500 repeat"));
  std::string summary = tail_summary_text(&d);
  return one("t2", std::move(d), std::move(summary));
}

UplinkItems t3(UplinkState& state, const Bytes& descrambled, const tavel::LinkPayload& link) {
  const HeldT1& T = *state.t1_slot;
  DetailMap d;
  d.set("id14", json::Value(hex_prefixed(T.id14, 4)));
  d.set("link_fec", link_fec_value(&link));
  // The 58 bits from 278 to 335 need 15 hex digits, as 14 would hold only 56 bits.
  d.set("tail58", json::Value(hex_prefixed(msb_value(descrambled, 278, 58), 15)));
  d.set("tail58_interpretation", json::Value("low-power/untransmitted candidate; raw demodulator bits"));
  move_into(d, train_tail_fields(T.descrambled));
  d.set("recognized_by", json::Value("T1/T2 continuation, link FEC and T3 tail markers"));
  // T refers into t1_slot, so the reset must stay after its last use. It also ends the sequence,
  // and a later T2 or T3 needs a new T1.
  state.t1_slot.reset();
  std::string summary = tail_summary_text(&d);
  return one("t3", std::move(d), std::move(summary));
}

// T2 and T3 after a held T1; the T1 expires two slots (and six units) after it.
std::optional<UplinkItems> t_continuation(UplinkState& state, const SlotBits& slot, const Bytes& descrambled) {
  const HeldT1& T = *state.t1_slot;
  const bool exact = slot.quality == 1.0f;
  // A T2 comes one slot after the T1 and repeats its id14 with two bits flipped: 0x1234 is
  // expected back as 0x1734. If the link block then fails to decode, the slot falls through to the
  // tests below.
  if (exact && position_near(T.raw.position, kSlotUnits, slot.position, 3) &&
      (msb_value(descrambled, 256, 14) ^ T.id14) == 0x0500) {
    if (auto link = tavel::decode_link_payload(link_slot(T.raw), link_slot(slot)))
      return t2(state, descrambled, slot, *link);
  }
  // A T3 is placed relative to the T1, not the T2, but is accepted only if a T2 has been stored.
  if (position_near(T.raw.position, 2 * kSlotUnits, slot.position, 6) && exact && T.t2 &&
      msb_value(descrambled, 256, 14) == 0x320D && msb_value(descrambled, 270, 8) == 0xBF) {
    // The block is formed with the T2 slot this time, and the equal first two bytes tie the two
    // blocks to one another.
    if (auto link = tavel::decode_link_payload(link_slot(T.t2->raw), link_slot(slot));
        link && link->data[0] == T.t2->word_head[0] && link->data[1] == T.t2->word_head[1])
      return t3(state, descrambled, *link);
  }
  // Comes after the T3 test, so a T3 still inside its window is not lost. The wide type keeps the
  // sum from wrapping at very large positions. The 774 has to follow kSlotUnits and the tolerance
  // of 6 if either changes. T must not be used after the reset.
  if (slot.position > static_cast<unsigned __int128>(T.raw.position) + 774) state.t1_slot.reset();
  return std::nullopt;
}

}  // namespace

std::vector<UplinkItem> parse_uplink(UplinkState& state, const SlotBits& slot, double rx_time) {
  const Bytes descrambled = tavel::descramble_uplink_bits(slot.bits);
  const std::optional<OuterWord> w = outer_decode_candidates(descrambled);
  // Read from the raw bits, because kAReportField is defined for the slot before descrambling; w
  // comes from the descrambled ones.
  const auto R = static_cast<std::uint16_t>(msb_value(slot.bits, 174, 16));

  if (R == kAReportField && w) return direct_a(state, slot, descrambled);

  if (state.unpaired) {
    // The identifier bits 174..189 of the descrambled slot carry when the raw slot reads 0xB093 there.
    const auto id = static_cast<std::uint16_t>(msb_value(descrambled, 174, 16) ^ R ^ kAReportField);
    // A word that needed no correction is not taken as an A report here and goes on to the later
    // tests.
    if (const auto r = outer_decode(descrambled, id); r && r->corrected > 0)
      return outer_code_a(state, slot, descrambled, *r);
  }

  // Tested before the continuation, so a fresh T1 starts a new sequence even while an older one is
  // held.
  if (w && (*w)[2] == 0xEF && (*w)[3] == 0x08 && (*w)[4] == 0x00 && (*w)[5] == 0xA1)
    return t1(state, slot, descrambled, *w);

  // An empty result does not end the parse: the slot goes on to the A, B and C steps, and the T1
  // may have expired on the way.
  if (state.t1_slot)
    if (auto items = t_continuation(state, slot, descrambled)) return std::move(*items);

  if (state.pending_a) {
    // The B step has priority over the C step, and expiry runs only when neither has claimed the
    // slot, so the waiting A report is still there for both.
    if (auto items = uplink_b_step(state, slot, descrambled, rx_time)) return std::move(*items);
    if (auto items = uplink_c_step(state, slot)) return std::move(*items);
    uplink_a_expiry(state, slot);
  }

  // The last two readings are also reached without a waiting A report; the standalone B reading
  // gets only slots that no other step took, and its result is returned as it is.
  if (auto items = uplink_rebuild_step(state, slot, descrambled, rx_time)) return std::move(*items);
  return uplink_standalone_b(slot, descrambled, rx_time);
}

}  // namespace orvek::datalink
