#pragma once
// What a common channel keeps between bursts. The common message layer owns the message type and extends it.

#include <optional>
#include <string>
#include <unordered_map>

#include "core/tavel/datalink/sdu.h"
#include "core/tavel/datalink/slot_bits.h"

namespace orvek::datalink {

// The common-layer message under assembly.
struct PendingCommonMessage {};

struct CommonState {
  std::optional<SlotBits> prev_slot;
  SduState sdu = make_sdu_state(true);
  std::optional<PendingCommonMessage> pending_message;
  std::unordered_map<std::string, std::string> notice_texts;  // notice id (four hex digits) -> its first 80 characters
};

}  // namespace orvek::datalink
