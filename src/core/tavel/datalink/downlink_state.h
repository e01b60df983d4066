#pragma once
// What a downlink data channel keeps between bursts. The downlink layer owns the message and notice types
// and extends them with its own fields.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/value.h"
#include "core/tavel/datalink/data_tables.h"
#include "core/tavel/datalink/sdu.h"
#include "core/tavel/datalink/slot_bits.h"

namespace orvek::datalink {

// The downlink message under assembly.
struct PendingMessage {
  std::uint64_t last_position = 0;
  double last_time = 0.0;
};

// One multi-part notice being collected.
struct PartialEntry {
  std::uint64_t position = 0;
  double time = 0.0;  // of its last update
};

struct NoticeKey {
  std::vector<std::uint8_t> id;
  std::uint32_t number = 0;
  bool operator==(const NoticeKey&) const = default;
};

struct NoticeKeyHash {
  std::size_t operator()(const NoticeKey& k) const noexcept {
    std::size_t h = std::hash<std::uint32_t>{}(k.number);
    for (std::uint8_t b : k.id) h = h * 131 + b;
    return h;
  }
};

struct TimedSlot {
  SlotBits slot;
  double time = 0.0;
};

struct DownlinkState {
  std::optional<PendingMessage> pending;
  std::optional<TimedSlot> prev_slot;
  SduState sdu = make_sdu_state(false);
  std::unordered_map<NoticeKey, PartialEntry, NoticeKeyHash> notice_entries;
  std::unordered_map<std::string, json::Value> notice_memory;  // message id -> notice summary
  std::deque<std::string> notice_memory_order;                  // first entered first
  std::shared_ptr<const TableSet> tables;
};

}  // namespace orvek::datalink
