// Uplink form of the data-link entry: duplicate filter, reset on a position that goes back, phase-map choice,
// and the records made from the parser's items.

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/datalink/uplink_parser.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::datalink {
namespace {

void reset(UplinkState& s) {
  s.pending_a.reset();
  s.t1_slot.reset();
  s.seen_positions.clear();
  s.seen_order.clear();
  s.prev_variant.reset();
  s.prev_raw.reset();
  s.phase_map = PhaseMap::id;
}

// True for a position seen before; otherwise remembers it, forgetting the oldest beyond the bound.
bool seen_before(UplinkState& s, std::uint64_t p) {
  if (!s.seen_positions.insert(p).second) return true;
  s.seen_order.push_back(p);
  if (s.seen_order.size() > kSeenPositionsMax) {
    s.seen_positions.erase(s.seen_order.front());
    s.seen_order.pop_front();
  }
  return false;
}

// After a phase-map change the held A slot (the burst before this one) is seen through the new map as well.
void rebase_pending_a(PendingA& a, const SlotBits& old_variant) {
  for (std::size_t i = tavel::kLinkEarlierFirstBit; i < a.raw.bits.size() && i < old_variant.bits.size(); ++i)
    a.raw.bits[i] = old_variant.bits[i];
  a.descrambled = tavel::descramble_uplink_bits(a.raw.bits);
}

void choose_phase_map(UplinkState& s, const SlotBits& slot, const std::optional<SlotBits>& old) {
  if (s.unpaired) {
    s.phase_map = PhaseMap::id;
    for (PhaseMap m : kPhaseMaps) {
      if (uplink_variant_ok(slot_variant(slot, m).bits)) {
        s.phase_map = m;
        break;
      }
    }
    return;
  }
  if (s.prev_variant && pair_link_passes(s.prev_variant->bits, slot_variant(slot, s.phase_map).bits)) return;
  for (PhaseMap m : kPhaseMaps) {
    if (m == s.phase_map) continue;
    const SlotBits old_v = slot_variant(*old, m);
    if (!pair_link_passes(old_v.bits, slot_variant(slot, m).bits)) continue;
    s.phase_map = m;
    if (s.pending_a && s.pending_a->raw.position == old->position) rebase_pending_a(*s.pending_a, old_v);
    return;
  }
}

}  // namespace

std::vector<DatalinkRecord> ingest_uplink(UplinkState& s, const SlotBits& slot, double time) {
  const std::uint64_t p = slot.position;
  if (s.last_slot_position && p < *s.last_slot_position) reset(s);
  s.last_slot_position = p;
  if (seen_before(s, p)) return {};

  const std::string current_hex = bits_to_hex(slot.bits);
  std::optional<std::string> previous_hex;
  if (s.prev_raw) previous_hex = bits_to_hex(s.prev_raw->bits);
  std::optional<SlotBits> old = std::move(s.prev_raw);
  s.prev_raw = slot;
  s.unpaired = !old || !slot_follows(*old, slot);

  choose_phase_map(s, slot, old);

  SlotBits v = slot_variant(slot, s.phase_map);
  std::vector<UplinkItem> items = parse_uplink(s, v, time);
  s.prev_variant = std::move(v);
  s.had_records = !items.empty();

  const ClassTable& classes = class_table(tables_or_empty(s.tables));
  std::vector<DatalinkRecord> out;
  out.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    UplinkItem& item = items[k];
    if (s.phase_map != PhaseMap::id) item.detail.set("phase_map", json::Value(to_string(s.phase_map)));
    const bool use_previous = items.size() == 2 && k == 0 && previous_hex;
    item.detail.set("raw_hex", json::Value(use_previous ? *previous_hex : current_hex));
    add_class_fields(classes, item.detail);
    if (json::Value* vf = item.detail.find("verified_fields"); vf && vf->is_object())
      add_class_fields(classes, vf->as_object());
    out.push_back(DatalinkRecord{std::move(item.summary), json::Value(std::move(item.detail)),
                                 std::string(item.kind), p, kDirUp});
  }
  return out;
}

}  // namespace orvek::datalink
