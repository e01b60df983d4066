// Downlink form of the data-link entry: the time rule that finishes a stale pending message, the expiry of
// notice entries, and the pairing of slots into link blocks whose words go to the downlink parser.

#include <cmath>

#include "core/tavel/datalink/downlink_assembly.h"
#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/downlink_parser.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/datalink/codes/symbol_variant.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::datalink {
namespace {

constexpr std::uint64_t kPendingReach = 15360;  // 40 slots
constexpr double kExpirySeconds = 2.5;
constexpr float kUnverifiedQuality = 0.6f;

WordContext context_of(const TimedSlot& first, std::uint8_t byte0) {
  return WordContext{first.slot.position, first.time, word_slot_number(byte0)};
}

void append(std::vector<DatalinkRecord>& out, std::vector<DatalinkRecord> more) {
  for (auto& r : more) out.push_back(std::move(r));
}

}  // namespace

std::vector<DatalinkRecord> ingest_downlink(DownlinkState& s, const SlotBits& slot, double t) {
  std::vector<DatalinkRecord> out;
  const std::uint64_t p = slot.position;

  if (s.pending) {
    const std::uint64_t L = s.pending->last_position;
    const double dt = t - s.pending->last_time;
    if (p < L || (p - L > kPendingReach && dt > kExpirySeconds)) append(out, finish_notice_message(s));
  }

  std::vector<NoticeKey> expired;
  for (const auto& [key, entry] : s.notice_entries)
    if (t - entry.time > kExpirySeconds || p < entry.position) expired.push_back(key);
  for (const NoticeKey& key : expired) {
    auto it = s.notice_entries.find(key);
    PartialEntry entry = std::move(it->second);
    s.notice_entries.erase(it);
    out.push_back(notice_record(s, std::move(entry)));
  }

  std::optional<TimedSlot> prev = std::move(s.prev_slot);
  s.prev_slot.reset();
  std::vector<std::uint8_t> kept;
  bool kept_set = false;
  if (prev && p < prev->slot.position) {
    s.sdu.active = false;
    s.sdu.buffer.clear();
  } else if (prev && slot_follows(prev->slot, slot)) {
    if (auto payload = tavel::decode_link_payload(link_slot(prev->slot), link_slot(slot))) {
      const WordContext c = context_of(*prev, payload->data[0]);
      append(out, parse_downlink(s, c, payload->data));
      static const auto joined = tavel::joined_pn9_sequence();
      kept.resize(tavel::kLinkBits);
      for (std::size_t i = 0; i < tavel::kLinkBits; ++i)
        kept[i] = static_cast<std::uint8_t>(payload->second_slot_bits[i] ^ joined[i]);
      // Bits past the block's 336 keep what was received.
      if (slot.bits.size() > tavel::kLinkBits) kept.insert(kept.end(), slot.bits.begin() + tavel::kLinkBits, slot.bits.end());
      kept_set = true;
    } else if (prev->slot.bits.size() == kFullSlotBits && slot.bits.size() == kFullSlotBits &&
               prev->slot.quality >= kUnverifiedQuality && slot.quality >= kUnverifiedQuality) {
      const auto a = tavel::descramble_uplink_bits(prev->slot.bits);
      const auto b = tavel::descramble_uplink_bits(slot.bits);
      const LinkWord word = assemble_word_bytes(a, b);
      append_unverified_word(s, context_of(*prev, word[0]), word);
    }
  }
  s.prev_slot = TimedSlot{SlotBits{kept_set ? std::move(kept) : slot.bits, p, slot.quality}, t};
  return out;
}

}  // namespace orvek::datalink
