#include "core/tavel/datalink/common.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::datalink {

namespace {

// Common channels carry data only in clean slots; a weaker slot is left out altogether, so that the next good
// one pairs with the last good one.
constexpr float kMinCommonQuality = 0.9f;

// The later slot of a checked pair as received, with the link block's corrections written back.
std::vector<std::uint8_t> corrected_second_slot(const tavel::LinkPayload& p) {
  static const auto joined = tavel::joined_pn9_sequence();
  std::vector<std::uint8_t> bits(kFullSlotBits);
  for (std::size_t i = 0; i < kFullSlotBits; ++i) bits[i] = static_cast<std::uint8_t>(p.second_slot_bits[i] ^ joined[i]);
  return bits;
}

}  // namespace

std::vector<DatalinkRecord> ingest_common(CommonState& state, const SlotBits& slot, double) {
  if (slot.bits.size() != kFullSlotBits || !(slot.quality >= kMinCommonQuality)) return {};

  if (state.prev_slot && slot.position <= state.prev_slot->position) {
    // The stream went back: whatever was being assembled belongs to another stretch of it.
    state.sdu.active = false;
    state.sdu.buffer.clear();
    state.pending_message.reset();
  }

  std::optional<Sdu> completed;
  std::vector<std::uint8_t> kept;
  if (state.prev_slot) {
    if (const auto payload = tavel::decode_link_payload(link_slot(*state.prev_slot), link_slot(slot))) {
      completed = sdu_push_segment(state.sdu, state.prev_slot->position, payload->data);
      kept = corrected_second_slot(*payload);
    }
  }
  if (kept.empty()) kept = slot.bits;
  state.prev_slot = SlotBits{std::move(kept), slot.position, slot.quality};

  std::vector<DatalinkRecord> out;
  if (!completed) return out;
  for (CommonRecord& r : parse_common(std::span<const Sdu>(&*completed, 1), state)) {
    out.push_back(DatalinkRecord{std::move(r.summary), json::Value(std::move(r.detail)), std::string(r.kind),
                                 slot.position, kDirCommon});
  }
  return out;
}

}  // namespace orvek::datalink
