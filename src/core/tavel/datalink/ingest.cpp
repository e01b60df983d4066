#include "core/tavel/datalink/ingest.h"

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/datalink/codes/symbol_variant.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::datalink {

std::vector<DatalinkRecord> datalink_ingest(DatalinkState& state, const SlotBits& slot, double time) {
  return std::visit(
      [&](auto& form) -> std::vector<DatalinkRecord> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, DownlinkState>) return ingest_downlink(form, slot, time);
        else if constexpr (std::is_same_v<T, UplinkState>) return ingest_uplink(form, slot, time);
        else return ingest_common(form, slot, time);
      },
      state);
}

SlotBits slot_variant(const SlotBits& slot, PhaseMap map) {
  if (map == PhaseMap::id) return slot;
  return SlotBits{apply_symbol_variant(slot.bits, to_string(map)), slot.position, slot.quality};
}

bool uplink_variant_ok(const std::vector<std::uint8_t>& bits) {
  if (msb_value(bits, 174, 16) != 0xB093) return false;
  return outer_decode_candidates(tavel::descramble_uplink_bits(bits)).has_value();
}

bool pair_link_passes(const std::vector<std::uint8_t>& earlier, const std::vector<std::uint8_t>& later) {
  if (earlier.size() < kFullSlotBits || later.size() < kFullSlotBits) return false;
  return tavel::check_link_block(tavel::slot_pair_link_block(earlier, later), {}).present;
}

}  // namespace orvek::datalink
