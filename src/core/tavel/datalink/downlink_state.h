#pragma once
// What a downlink data channel keeps between bursts: the message under assembly, the notices being collected,
// the suppression memories of the parser and dispatcher, and the notice memory.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "core/tavel/datalink/data_tables.h"
#include "core/tavel/datalink/codes/sdu.h"
#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

// A downlink message under assembly. Word numbers count down to 0 at the message's last word; the first word
// carries the highest number (words_total - 1) and, at its start, the message header.
struct PendingMessage {
  bool has_first_word = false;     // the starting word had the first-word bit; only then is words_total meaningful
  std::uint64_t words_total = 0;   // word number of the starting word plus 1
  std::uint64_t start_position = 0;
  double start_time = 0.0;
  std::uint64_t last_position = 0;  // of the last accepted word
  double last_time = 0.0;
  std::map<std::uint8_t, std::vector<std::uint8_t>> words;  // word number -> data bytes (at most 24)
  std::set<std::uint8_t> unverified_words;                  // taken without link verification
  std::array<std::uint8_t, 2> address{};
  bool sdu_overlap = false;  // a completed SDU spans the message's start: the SDU path decodes it
  std::uint8_t slot = 0;     // slot number of the starting word
  std::uint8_t last_word_number = 0;
};

// One multi-part notice being collected, keyed by its message id and header bytes 2..5.
struct PartialEntry {
  std::uint64_t position = 0;  // of the first stored part; given to the notice's record
  std::uint8_t slot = 0;
  double first_time = 0.0;
  double time = 0.0;  // last-word time of the latest part; expiry and eviction go by it
  std::uint8_t groups = 0;
  std::uint8_t type = 0;                   // header byte 0
  std::array<std::uint8_t, 3> marker{};    // layout and descriptor bytes (header 13..15)
  std::map<std::uint8_t, std::uint8_t> group_parts;  // group -> its number of parts
  std::map<std::pair<std::uint8_t, std::uint8_t>, PendingMessage> parts;  // (group, part) -> part
};

struct NoticeKey {
  std::vector<std::uint8_t> id;  // the message id text's bytes
  std::uint32_t number = 0;      // header bytes 2..5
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

// A channel with a call in progress, as the channel status words report it.
struct ChannelCall {
  json::Value train_no;
  std::uint64_t call_serial = 0;
  json::Value role;
  std::set<std::uint64_t> radio_numbers;  // already reported for this call
};

inline constexpr std::size_t kNoticeEntriesMax = 16;
inline constexpr std::size_t kNoticeMemoryMax = 256;
inline constexpr std::size_t kUnknownWordsPerSlot = 64;
inline constexpr std::size_t kInZoneMemoryMax = 4096;

struct DownlinkState {
  std::optional<PendingMessage> pending;
  std::optional<TimedSlot> prev_slot;
  SduState sdu = make_sdu_state(false);
  double sdu_start_time = 0.0;  // time of the latest message word with the first-segment bit
  std::unordered_map<NoticeKey, PartialEntry, NoticeKeyHash> notice_entries;
  std::unordered_map<std::string, json::Value> notice_memory;  // message id -> notice summary
  std::deque<std::string> notice_memory_order;                  // first entered first
  std::optional<json::Object> last_zone_info;                   // without its "word"
  std::optional<std::uint64_t> last_channel_status;             // word bytes 1, 2, 3, 26, 27
  std::unordered_map<std::optional<std::uint64_t>, ChannelCall> channel_calls;  // by channel (null: its own key)
  std::unordered_map<std::uint8_t, std::deque<LinkWord>> unknown_words;       // per slot, oldest first
  std::unordered_map<std::string, double> in_zone_seen;  // 18 message bytes -> time last seen
  bool repeat_in_zone = false;  // report every in-zone message, repeats included
  std::shared_ptr<const TableSet> tables;
};

}  // namespace orvek::datalink
