#pragma once
// What a common channel keeps between bursts. The common message layer owns the message type and extends it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tavel/datalink/codes/sdu.h"
#include "core/tavel/datalink/slot_bits.h"

namespace orvek::datalink {

// The common-layer message under assembly: parts 1 .. last_part of `total_parts`, payloads appended in order.
struct PendingCommonMessage {
  std::uint16_t serial = 0;
  std::uint8_t msg_type = 0;  // 0x21 or 0x22
  std::uint8_t last_part = 0;
  std::uint8_t total_parts = 0;
  std::uint8_t encoding = 0;
  std::vector<std::uint8_t> body;
};

// Notice id (four lower-case hex digits) -> the first 80 characters of that notice's text.
using NoticeTexts = std::unordered_map<std::string, std::string>;

struct CommonState {
  std::optional<SlotBits> prev_slot;
  SduState sdu = make_sdu_state(true);
  std::optional<PendingCommonMessage> pending_message;
  NoticeTexts notice_texts;
};

}  // namespace orvek::datalink
