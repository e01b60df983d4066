#pragma once
// Real data-link traffic on a channel: the plan's `traffic` list of messages, each a kind with its fields in
// plain words, read into the words, SDUs or uplink bursts that carry it, and laid out across slots as the air
// interface does (status words in slots 3 and 11, zone information in 4, call set-up in 5, message words in
// the other slots but the broadcast slots 12 and 13; common-channel SDUs back to back; one uplink burst per
// report). The list is sent in turn for the whole recording.
//
//   traffic = [{ kind = "status", zone = "0123", channel = 12 },
//              { kind = "call", train = "1234M", radio = 4321, duration_s = 2 },
//              { kind = "notice", title = "運転見合わせ", body = "…", parts = 3 }]

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "core/tavel/datalink/codes/word.h"
#include "slots.h"
#include "txgen/traffic/bytes.h"
#include "txgen/traffic/messages.h"

namespace orvek::txgen {

// Which kind of data channel carries the traffic.
enum class LinkKind { down, common, up };

struct TrafficItem {
  enum class Lane { status, zone, call_setup, call, message, common, uplink };
  std::string kind;          // as the plan names it
  Lane lane = Lane::message;
  json::Object fields;       // every field as sent, given or chosen from the seed, in the plan's words
  std::vector<std::string> records;  // the kinds of record a receiver makes of it, in order
  // status: the fields; call: its entry and length; zone, call set-up: the word.
  traffic::StatusFields status;
  traffic::ChannelEntry entry;
  double duration_s = 0;
  datalink::LinkWord word{};
  // message: the messages (a notice in parts has several); common: the SDUs.
  std::vector<traffic::Bytes> messages;
  std::uint16_t address = 0;
  // uplink: the burst, and the report's fields; a report whose time the plan leaves open takes the time it is
  // sent at (trains keep the network's clock), so it is rebuilt when scheduled.
  SlotItem burst;
  std::optional<traffic::UplinkReportFields> report;
  unsigned report_slots = 0;
  bool time_given = true;
};

// A message as sent: what it is, where it went and what it repeats.
struct SentMessage {
  std::string kind;                     // the plan's kind ("broadcast" for the words of slots 12 and 13)
  json::Object fields;
  std::vector<std::string> records;
  std::optional<std::size_t> item;      // index in the traffic list; none for what the channel sends anyway
  std::vector<std::uint64_t> slots;     // slot indices: the first slot of each word's pair, or the burst's slots
  std::uint64_t repeats = 0;            // status, zone, broadcast: further sendings until the next change
  std::optional<std::size_t> repeat_of; // the earlier message (index in `messages`) it repeats unchanged
  double since_s = 0;                   // seconds from that message's last sending to this one
  bool complete = true;                 // all its words were scheduled; a call: its end was
  bool sent = true;                     // all of it went out before the recording ended
};

struct TrafficPlan {
  std::vector<SlotItem> slots;          // what the channel sends, slot item by slot item
  std::vector<SentMessage> messages;
};

// Lays the traffic out over `slot_count` slots (downlink, common) or bursts that fit `seconds` (uplink).
// `first_slot` is the slot number of the first slot; `rng` fills what the plan leaves open.
// `started_s` is the recording's start (Unix seconds), which uplink reports without a time of their own carry.
TrafficPlan schedule_traffic(const std::vector<TrafficItem>& items, LinkKind link, std::size_t slot_count,
                             double seconds, std::uint8_t first_slot, double started_s, std::mt19937_64& rng);

// "2026-12-15T08:00:00+09:00": Japan time of Unix seconds.
std::string japan_time_text(double unix_s);
traffic::ClockFields japan_time(double unix_s);

}  // namespace orvek::txgen
