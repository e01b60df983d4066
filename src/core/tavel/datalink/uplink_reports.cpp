/*
 * Turns the slots after an A report into report_b and report_c items, and rebuilds an A report
 * from the slot before a B. The steps share state.pending_a: the B step adds the B slot, its
 * corrected bits and whether the link block was needed; the C step reads these and clears the
 * hold. The rebuild step sets up the same hold from the previous slot, so that a C slot can still
 * complete it. The B, C and expiry steps need a held A on entry.
 */
#include "core/tavel/datalink/uplink_reports.h"

#include <array>

#include "base/json/write.h"
#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/uplink_summary.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {
namespace {

json::Value u64(std::uint64_t v) { return json::Value(v); }

// The pointer aims into obj and is good only as long as obj is; a value that is not an object
// reads like a missing key.
const json::Value* member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? obj.as_object().find(key) : nullptr;
}

bool is_u64(const json::Value* v) { return v && v->kind() == json::Kind::u64; }

// Divisor for load_percent, which is load12 * 10000 / capacity: for 10 cars of series 0x3D, load12
// 888 gives 8880000 / 88800 = 100. A pair not listed makes load_percent null.
std::optional<std::uint32_t> capacity(unsigned cars, std::uint8_t series) {
  if (cars == 10 && (series == 0x3D || series == 0xFD)) return 88800;
  if (cars == 11 && series == 0x03) return 78225;
  if (cars == 12 && series == 0xBF) return 88800;
  if (cars == 15 && series == 0x03) return 112080;
  return std::nullopt;
}

// Every bit of B taken from the block that covers it: 0..253 from A->B, 254..335 from B->C.
bool c_sum_ok(const std::array<std::uint8_t, 17>& P, const tavel::LinkPayload& link,
              const std::vector<std::uint8_t>& b_corrected) {
  // b_corrected replaces the head only when its length matches; otherwise the B->C block's copy of
  // the B slot is summed as it stands.
  tavel::LinkBits X = link.first_slot_bits;
  if (b_corrected.size() == X.size()) std::copy_n(b_corrected.begin(), tavel::kLinkLaterBits, X.begin());
  const auto Px = packed<17>(X, 6);
  const auto Tx = packed<10>(X, 254);
  // The boundary byte fills the gap between Tx, which ends at bit 333 of B, and P, which starts at
  // bit 6 of C. In all 38 bytes are added, at most 38 * 255 = 9690, so the 16-bit mask cuts
  // nothing. P[15] = 0x0B and P[16] = 0x2C expect a sum of 2860.
  unsigned sum = slot_boundary_byte(X, link.second_slot_bits);
  for (std::size_t i = 0; i <= 14; ++i) sum += P[i];
  for (std::size_t i = 3; i <= 16; ++i) sum += Px[i];
  for (std::size_t i = 2; i <= 9; ++i) sum += Tx[i];
  return (sum & 0xFFFF) == (static_cast<unsigned>(P[15]) << 8 | P[16]);
}

json::Value c_fields(const TableSet& tables, const tavel::LinkPayload& link,
                     const std::vector<std::uint8_t>& b_corrected) {
  // The B slot is read again because this block covers its tail, where the position lies; the
  // position and last station copied below come from here.
  const json::Value vB = verified_fields_value(tables, link.first_slot_bits, VerifiedPart::whole);
  const auto P = packed<17>(link.second_slot_bits, 6);
  const unsigned cars = P[1] >> 4;
  const unsigned load12 = (P[1] & 0x0Fu) * 256 + P[2];
  const auto cap = capacity(cars, P[0]);
  DetailMap m;
  // Series byte, then the car count as the low nibble: 0x3D with 10 cars is 0x3DA.
  m.set("composition12", json::Value(hex_prefixed(P[0] * 16u + (P[1] >> 4), 3)));
  m.set("series_code8", json::Value(hex_prefixed(P[0], 2)));
  m.set("cars", u64(cars));
  m.set("distance_from_last_station_m", u64(P[12] * 100u));
  m.set("load12", u64(load12));
  // The product is at most 4095 * 10000 = 40950000, well within 32 bits, and the division drops
  // the fraction.
  m.set("load_percent", cap ? u64(static_cast<std::uint32_t>(load12 * 10000u) / *cap) : json::Value());
  m.set("load_aux8", u64(P[3]));
  // Null unless bit 1 of the series byte is set. P[3] below 0x4D gives 1, 0x4D to 0x67 gives 2,
  // 0x68 and up gives 3.
  m.set("green_class", (P[0] & 2) ? u64(1u + (P[3] >= 0x4D) + (P[3] >= 0x68)) : json::Value());
  m.set("marker", json::Value(hex_prefixed(P[4], 2)));
  m.set("next_station", line_code_json(tables, std::span(P).subspan(5, 3)));
  m.set("ahead_station", line_code_json(tables, std::span(P).subspan(8, 3)));
  m.set("ahead_track", track_code_object(tables, P[11]));
  m.set("run_state", u64(P[12]));
  m.set("stopped", json::Value(P[12] == 0));
  m.set("checksum", json::Value(hex_prefixed(P[15] * 256u + P[16], 4)));
  const json::Value* pc = member(vB, "position_counter");
  m.set("b_position_counter", pc ? *pc : json::Value());
  const json::Value* ls = member(vB, "last_station");
  m.set("b_last_station", ls ? *ls : json::Value());
  m.set("checksum_ok", json::Value(c_sum_ok(P, link, b_corrected)));
  m.set("b_last_track",
        track_code_object(tables, slot_boundary_byte(link.first_slot_bits, link.second_slot_bits)));
  return json::Value(std::move(m));
}

// Falls back from the name to the hex text to a dash, so a station without a name still shows its
// code.
std::string station_text(const json::Value& v, std::string_view key) {
  const json::Value* s = member(v, key);
  if (!s) return "-";
  if (const json::Value* name = member(*s, "station"); name && name->is_string()) return name->as_string();
  if (const json::Value* hex = member(*s, "hex"); hex && hex->is_string()) return hex->as_string();
  return "-";
}

std::string c_summary(const json::Value& v) {
  const json::Value* cars = member(v, "cars");
  std::string out = (cars ? value_text(*cars) : "") + "両 ";
  // load_percent is null when the capacity is unknown; the raw load12 is shown then.
  if (const json::Value* lp = member(v, "load_percent"); is_u64(lp)) {
    out += "乗車率" + std::to_string(lp->as_u64()) + "%";
  } else {
    const json::Value* load = member(v, "load12");
    out += "荷重" + (load ? json::write_compact(*load) : std::string("null"));
  }
  if (const json::Value* g = member(v, "green_class"); is_u64(g)) out += " G車階級" + std::to_string(g->as_u64());
  out += " 次駅" + station_text(v, "next_station") + " 5駅先" + station_text(v, "ahead_station");
  // B's position, which the B report could not show as checked: the B->C block covers it.
  if (const json::Value* pc = member(v, "b_position_counter"); is_u64(pc))
    out += " 位置" + kilometre_text(pc->as_u64()) + "km";
  // Only an explicit false adds the warning; a missing key does not.
  if (const json::Value* ok = member(v, "checksum_ok"); ok && *ok == json::Value(false)) out += " (和不一致)";
  return out;
}

UplinkItem item(std::string_view kind, std::string summary, DetailMap detail) {
  return UplinkItem{std::move(summary), kind, std::move(detail)};
}

}  // namespace

json::Value track_code_object(const TableSet& tables, std::uint8_t code) {
  DetailMap m;
  m.set("code", json::Value(hex_prefixed(code, 2)));
  const auto name = tables.find_track(code);
  m.set("name", name ? json::Value(*name) : json::Value());
  return json::Value(std::move(m));
}

// With first[334] = 1, first[335] = 0 and second[0..5] = 1,1,0,0,0,0 the byte is 1 + 4 + 8 = 0x0D.
std::uint8_t slot_boundary_byte(BitSpan first, BitSpan second) {
  unsigned v = bit_at(first, 334) | bit_at(first, 335) << 1;
  for (unsigned k = 0; k < 6; ++k) v |= static_cast<unsigned>(bit_at(second, k)) << (2 + k);
  return static_cast<std::uint8_t>(v);
}

std::optional<UplinkItems> uplink_b_step(UplinkState& state, const SlotBits& slot, BitSpan descrambled,
                                         double rx_time) {
  PendingA& A = *state.pending_a;
  // The held A is left untouched on both nullopt returns, here and when nothing reads below, so
  // later slots can still be matched to it.
  if (!position_near(A.raw.position, kSlotUnits, slot.position, 3)) return std::nullopt;
  // The A->B block covers the B slot's bits 0..253, the train and the data time among them. A slot whose sync
  // word matched in full reads on its own, but that match checks no data bit: its report counts as checked
  // only when the block decodes, and then with the block's corrections.
  const auto link = tavel::decode_link_payload(link_slot(A.raw), link_slot(slot));
  std::optional<DetailMap> checked;
  // The decoded block takes the place of the sync condition, hence true. It may still give no
  // report, and then confirmed stays false although there is a link.
  if (link) checked = data_time_report(true, link->second_slot_bits, rx_time);
  const bool confirmed = checked.has_value();
  DetailMap fields;
  bool via_link = false;
  // If both readings succeed, the block's fields win. The slot alone gives its own fields, marked
  // unverified; the block alone sets via_link; with neither, this is not taken as a B slot.
  if (auto b = data_time_report(slot.quality == 1.0f, descrambled, rx_time)) {
    fields = checked ? std::move(*checked) : std::move(*b);
  } else if (checked) {
    fields = std::move(*checked);
    via_link = true;
  } else {
    return std::nullopt;
  }
  const TableSet& tables = tables_or_empty(state.tables);
  // Supplies the record_key under which the formation is remembered. Bit 302, read for it below,
  // is 254 + 6 * 8, the byte the rebuild step calls T[6].
  const DetailMap mA = report_a_fields(A.descrambled);
  DetailMap M;
  if (!confirmed) M.set("reception", json::Value("unverified"));
  M.set("link_fec", link_fec_value(link ? &*link : nullptr));
  if (link) M.set("verified_fields", verified_fields_value(tables, link->second_slot_bits, VerifiedPart::head));
  // The A slot's formation byte, now that the A->B block has confirmed it, for later A reports of this key.
  if (const json::Value* key = mA.find("record_key"); key && key->is_string() && link)
    state.formation_memory[key->as_string()] = bytes_to_hex(packed<1>(link->first_slot_bits, 302));
  // Kept for the C step: the raw slot goes into the B->C link decode, the corrected bits into the
  // sum check.
  A.b_slot = slot;
  if (link) A.b_corrected.assign(link->second_slot_bits.begin(), link->second_slot_bits.end());
  else A.b_corrected.assign(descrambled.begin(), descrambled.end());
  A.b_via_link = via_link;
  link_report_a(M, &mA, via_link, fields);
  // Has to follow link_report_a, which is handed the train and time fields that the summary looks
  // up in M.
  std::string summary = report_summary_text(&M);
  UplinkItems out;
  out.push_back(item("report_b", std::move(summary), std::move(M)));
  return out;
}

std::optional<UplinkItems> uplink_c_step(UplinkState& state, const SlotBits& slot) {
  PendingA& A = *state.pending_a;
  // A C slot counts only after an accepted B, around 2 * 384 = 768 units after A and with twice
  // the B slot's tolerance.
  if (!A.b_slot || !position_near(A.raw.position, 2 * kSlotUnits, slot.position, 6)) return std::nullopt;
  const auto link = tavel::decode_link_payload(link_slot(*A.b_slot), link_slot(slot));
  DetailMap M;
  M.set("linked_a", json::Value(true));
  M.set("note", json::Value("A/B/C report complete; the C tail is outside the link FEC"));
  M.set("link_fec", link_fec_value(link ? &*link : nullptr));
  if (link) M.set("verified_fields", c_fields(tables_or_empty(state.tables), *link, A.b_corrected));
  // Copied before the reset because A refers into pending_a and dangles afterwards; c_fields,
  // which reads A.b_corrected, has to run earlier for the same reason.
  const bool b_via_link = A.b_via_link;
  // The hold ends whether or not the block decoded, so one held A gives at most one C report.
  state.pending_a.reset();
  UplinkItems out;
  // A B report that only the A->B block vouched for, with no B->C block either: nothing is certain.
  if (!link && b_via_link) return out;
  // vf points into M, so the summary must be made before M is moved into the item.
  const json::Value* vf = M.find("verified_fields");
  std::string summary = vf ? c_summary(*vf) : "C枠(未検証)";
  out.push_back(item("report_c", std::move(summary), std::move(M)));
  return out;
}

void uplink_a_expiry(UplinkState& state, const SlotBits& slot) {
  // 774 is the C slot's offset of 768 plus its tolerance of 6: for an A at 1000, a slot at 1774
  // keeps the hold and one at 1775 drops it. The 128-bit sum cannot wrap for positions near the
  // 64-bit limit.
  const auto limit = static_cast<unsigned __int128>(state.pending_a->raw.position) + 774;
  if (slot.position > limit) state.pending_a.reset();
}

std::optional<UplinkItems> uplink_rebuild_step(UplinkState& state, const SlotBits& slot, BitSpan descrambled,
                                               double rx_time) {
  // A previous slot that already gave items is not read again, which keeps its report from
  // appearing twice.
  if (!state.prev_variant || state.had_records) return std::nullopt;
  auto r = linked_data_time_report(*state.prev_variant, slot, rx_time);
  if (!r) return std::nullopt;
  const tavel::LinkPayload& link = r->link;
  // Not a condition for success, as the fields come from the block either way; it only tells
  // link_report_a whether the slot would have read on its own.
  const bool standalone = data_time_report(slot.quality == 1.0f, descrambled, rx_time).has_value();
  const TableSet& tables = tables_or_empty(state.tables);
  DetailMap Mlink;
  Mlink.set("link_fec", link_fec_value(&link));
  Mlink.set("verified_fields", verified_fields_value(tables, link.second_slot_bits, VerifiedPart::head));
  auto T = packed<10>(link.first_slot_bits, 254);
  // Only this copy is changed; link.first_slot_bits keeps the byte as decoded. The zone, the radio
  // number and radio_word_repeat below all rely on the changed value.
  T[0] ^= 0xA2;

  UplinkItems out;
  // Without 0x33 here the previous slot is not taken for an A report: the B goes out alone, linked
  // to no A, and no hold is set up for a C.
  if (T[2] != 0x33) {
    link_report_a(Mlink, nullptr, !standalone, r->fields);
    std::string summary = report_summary_text(&Mlink);
    out.push_back(item("report_b", std::move(summary), std::move(Mlink)));
    return out;
  }

  // The previous slot was an A report whose own word check failed: its tail is verified by the A->B block,
  // its head is not, and the tail repeats zone and radio number.
  DetailMap mA = report_a_fields(link.first_slot_bits);
  // The top three bits are the zone, the other five the high part of a 13-bit radio number: T[0] =
  // 0x65 and T[1] = 0x10 give zone 3 and radio number 5 * 256 + 16 = 1296.
  const unsigned tz = T[0] >> 5;
  const unsigned tr = (T[0] & 0x1Fu) * 256 + T[1];
  const json::Value zone = value_or_null(mA, "zone");
  const json::Value radio = radio_number_of(mA);
  // On any difference, a missing head value included, the head's readings move to the head_ keys
  // and the tail's take their place.
  if (!(zone == u64(tz) && radio == u64(tr))) {
    mA.set("head_zone", zone);
    mA.set("head_radio_number", radio);
    mA.set("zone", u64(tz));
    mA.set("radio_number", u64(tr));
  }
  mA.set("verified", json::Value("link FEC (A→B)"));
  mA.set("head_verified", json::Value(false));
  mA.set("link_fec", link_fec_value(&link));
  mA.set("head_note", json::Value("id14/record_key (p142-158) are outside the A→B link word; zone/radio_number "
                                  "come from the verified tail repeat"));
  DetailMap vf;
  vf.set("radio_word_repeat", json::Value(bytes_to_hex(std::span(T).first(2))));
  vf.set("marker", json::Value(hex_prefixed(T[2], 2)));
  vf.set("message_length", u64(T[2]));
  // One invalid digit in either byte makes the whole code null.
  vf.set("class_code", valid_bcd(T[4]) && valid_bcd(T[5]) ? json::Value(bytes_to_hex(std::span(T).subspan(4, 2)))
                                                          : json::Value());
  vf.set("formation", bcd_text_or_null(T[6]));
  vf.set("app_id", json::Value(bytes_to_hex(std::span(T).subspan(7, 2))));
  vf.set("serial_high", u64(T[9]));
  // A copy for the summary only: the class fields are added to h, while the item keeps the plain
  // vf. It must be taken before vf is moved.
  DetailMap h = vf;
  add_class_fields(class_table(tables), h);
  mA.set("verified_fields", json::Value(std::move(vf)));
  const json::Value* formation = h.find("formation");
  std::string summary_a = "無線機" + value_text(value_or_null(mA, "radio_number")) + " " +
                          class_summary_text(&h) + " 編成" +
                          (formation && formation->is_string() ? formation->as_string() : std::string("-")) +
                          " (A→B FECで確認)";

  // Runs once zone and radio number are settled, so the B is linked to the tail's values, and
  // before mA is moved into its item.
  link_report_a(Mlink, &mA, !standalone, r->fields);
  Mlink.set("a_head_verified", json::Value(false));
  std::string summary_b = report_summary_text(&Mlink);

  PendingA held;
  held.raw = *state.prev_variant;
  held.descrambled.assign(link.first_slot_bits.begin(), link.first_slot_bits.end());
  held.b_corrected.assign(link.second_slot_bits.begin(), link.second_slot_bits.end());
  held.b_slot = slot;
  // Set even when the slot also read on its own, so a later C whose B->C block fails gives no
  // item.
  held.b_via_link = true;
  // Replaces any A that is still held.
  state.pending_a = std::move(held);

  out.push_back(item("report_a", std::move(summary_a), std::move(mA)));
  out.push_back(item("report_b", std::move(summary_b), std::move(Mlink)));
  return out;
}

// Takes no state, so nothing is held and a following C slot cannot be tied to this report.
UplinkItems uplink_standalone_b(const SlotBits& slot, BitSpan descrambled, double rx_time) {
  UplinkItems out;
  auto b = data_time_report(slot.quality == 1.0f, descrambled, rx_time);
  if (!b) return out;
  DetailMap M;
  M.set("linked_a", json::Value(false));
  for (const json::Member& e : *b) M.set(e.key, e.value);
  // Read from the slot alone: no block checked it.
  M.set("reception", json::Value("unverified"));
  std::string summary = report_summary_text(&M);
  out.push_back(item("report_b", std::move(summary), std::move(M)));
  return out;
}

}  // namespace orvek::datalink
