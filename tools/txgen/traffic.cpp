/*
 * Turns a list of traffic items into a plan: slot items in sending order, plus a message log
 * saying which slots carried each one. Uplink and common traffic are laid out in one pass, cycling
 * through the list until the time or slot count is reached. The downlink goes slot by slot:
 * advance() first moves items from the list into pending state, then word_for() picks the word for
 * that slot number and logs it. Messages are referred to by index into the log throughout, because
 * the log grows while earlier entries are still being filled in.
 */
#include "traffic.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/invariant.h"
#include "txgen/traffic/downlink_words.h"

namespace orvek::txgen {
namespace {

using traffic::Bytes;
using datalink::LinkWord;
using Lane = TrafficItem::Lane;

// One slot lasts 40 ms, so the 16-slot downlink frame takes 0.64 s.
constexpr double kSlotSeconds = 0.04;

// The string is built with its length, so zero bytes in a message stay part of the key.
std::string as_key(const Bytes& b) { return std::string(b.begin(), b.end()); }

SlotItem link_item(const LinkWord& w) {
  SlotItem s;
  s.kind = SlotItem::Kind::link;
  s.payload.assign(w.begin(), w.end());
  return s;
}

// Puts (slot + 5) mod 16 in the high half of byte 0 and keeps the low half: slot 4 gives 0x9, slot
// 11 wraps to 0x0. The word is taken by value, so the caller's copy keeps its own byte.
LinkWord in_slot(LinkWord w, unsigned slot) {
  w[0] = static_cast<std::uint8_t>((w[0] & 0x0F) | ((slot + 5) % 16) << 4);
  return w;
}

// Leaves `slots` empty; whoever schedules the message fills it as its words are placed.
SentMessage sent_of(const TrafficItem& item, std::size_t index) {
  SentMessage m;
  m.kind = item.kind;
  m.fields = item.fields;
  m.records = item.records;
  m.item = index;
  return m;
}

// What the channel sends when the plan says nothing: a status and a zone of its own, listed like the rest.
TrafficItem default_status(std::mt19937_64& rng) {
  TrafficItem s;
  s.kind = "status";
  s.lane = Lane::status;
  // The order of the draws matters: moving or adding one changes what a given seed produces from
  // here on, the default zone included.
  s.status.zone = static_cast<std::uint16_t>(rng());
  s.status.channel = static_cast<unsigned>(1 + rng() % 99);
  s.fields.set("zone", json::Value(fmt::format("{:04x}", s.status.zone)));
  s.fields.set("network", json::Value("20"));
  s.fields.set("channel", json::Value(std::uint64_t{s.status.channel}));
  s.fields.set("status", json::Value(std::uint64_t{0}));
  s.records = {"common_channel_status"};
  return s;
}

// Takes zone and network from the status in force, so that both words describe the same zone even
// when the status came from the plan.
TrafficItem default_zone(const traffic::StatusFields& status, std::mt19937_64& rng) {
  TrafficItem z;
  z.kind = "zone";
  z.lane = Lane::zone;
  traffic::ZoneFields f;
  f.zone = status.zone;
  f.network = status.network;
  f.system_bits = 1;
  f.dest_zone = static_cast<unsigned>(rng() % 8);
  std::uint64_t v = rng();
  // One draw supplies all six bytes, lowest first: a value ending in 0x0201 gives versions 01, 02,
  // and the text below lists them in that order.
  for (std::size_t i = 0; i < 6; ++i) f.versions[i] = static_cast<std::uint8_t>(v >> (8 * i));
  z.word = traffic::zone_word(f);
  z.fields.set("zone", json::Value(fmt::format("{:04x}", f.zone)));
  z.fields.set("network", json::Value(fmt::format("{:02x}", f.network)));
  z.fields.set("system_bits", json::Value(std::uint64_t{f.system_bits}));
  z.fields.set("dest_zone", json::Value(std::uint64_t{f.dest_zone}));
  std::string versions;
  for (auto b : f.versions) versions += fmt::format("{:02x}", b);
  z.fields.set("versions", json::Value(versions));
  z.fields.set("w22", json::Value("0000"));
  z.records = {"zone_info"};
  return z;
}

// Packs the four fields side by side so that one comparison tells whether a status changed.
// Network and channel have eight bits each and must stay below 256, or they run into their
// neighbour. Network 0x20, zone 0x0123, channel 12 and status 0 give 0x0C012320.
std::uint64_t status_key(const traffic::StatusFields& s) {
  return std::uint64_t{s.network} | std::uint64_t{s.zone} << 8 | std::uint64_t{s.channel} << 24 | std::uint64_t{s.status} << 32;
}

// A burst becomes a single slot item although it fills one slot for the payload and one more for
// each link.
SlotItem burst_item(const traffic::UplinkBurst& b, double gap_s) {
  SlotItem s;
  s.kind = SlotItem::Kind::uplink;
  s.payload.assign(b.payload.begin(), b.payload.end());
  s.identifier = b.identifier;
  for (const auto& l : b.links) s.links.emplace_back(l.begin(), l.end());
  s.gap_s = gap_s;
  return s;
}

// Time is checked before a burst is added, so the last one may start or finish after `seconds`.
// Each round adds at least one slot's time, which ends the loop as long as gaps are not negative.
// An empty list gives an empty plan.
TrafficPlan schedule_uplink(const std::vector<TrafficItem>& items, double seconds, double started_s) {
  TrafficPlan out;
  std::uint64_t slot = 0;
  double t = 0;
  for (std::size_t n = 0; !items.empty() && t < seconds; ++n) {
    const std::size_t i = n % items.size();
    const TrafficItem& item = items[i];
    SentMessage m = sent_of(item, i);
    // The gap comes before the burst, so `t` is now the burst's start, the time a report must
    // carry. With 1 s gaps and no links, bursts start at 1.00, 2.04 and 3.08 s.
    t += item.burst.gap_s;
    if (item.report && !item.time_given) {
      traffic::UplinkReportFields f = *item.report;
      f.at = japan_time(started_s + t);
      out.slots.push_back(burst_item(traffic::uplink_report_burst(f, item.report_slots), item.burst.gap_s));
      // Logs the same instant that went into the rebuilt burst, so the record and the payload
      // agree.
      m.fields.set("at", json::Value(japan_time_text(started_s + t)));
    } else {
      out.slots.push_back(item.burst);
    }
    // Slot numbers count burst slots and skip the gaps. The count comes from the stored burst, so
    // a rebuilt report must have the same number of links.
    for (std::size_t k = 0; k <= item.burst.links.size(); ++k) m.slots.push_back(slot++);
    t += kSlotSeconds * static_cast<double>(item.burst.links.size() + 1);
    out.messages.push_back(std::move(m));
  }
  return out;
}

// Items are placed whole, so the plan may run past `slot_count` by the rest of the last item. The
// list must yield at least one word per round for the loop to end.
TrafficPlan schedule_common(const std::vector<TrafficItem>& items, std::size_t slot_count) {
  TrafficPlan out;
  for (std::size_t n = 0; !items.empty() && out.slots.size() < slot_count; ++n) {
    const std::size_t i = n % items.size();
    SentMessage m = sent_of(items[i], i);
    for (const LinkWord& w : traffic::common_link_words(items[i].messages)) {
      m.slots.push_back(out.slots.size());
      out.slots.push_back(link_item(w));
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

// The downlink: a frame of 16 slots, each slot number with its own content.
class DownlinkScheduler {
 public:
  // Keeps a reference to `items`, so the list must outlive the scheduler. The items used here are
  // not taken off the list: advance() still meets them in their turn and logs an unchanged one as
  // a repeat.
  DownlinkScheduler(const std::vector<TrafficItem>& items, std::uint8_t first_slot, std::mt19937_64& rng)
      : items_(items), first_slot_(first_slot) {
    // The first status and zone of the list hold from the start; without one the channel sends its own.
    const auto first_of = [&](Lane lane) {
      return std::find_if(items.begin(), items.end(), [&](const TrafficItem& t) { return t.lane == lane; });
    };
    if (const auto it = first_of(Lane::status); it != items.end()) {
      status_ = it->status;
      status_msg_ = add(sent_of(*it, static_cast<std::size_t>(it - items.begin())));
      status_unsent_ = true;
    } else {
      synthetic_status_ = default_status(rng);
      status_ = synthetic_status_.status;
      status_msg_ = add(sent_of(synthetic_status_, 0));
      // The index 0 passed above is only a placeholder; this message comes from no list item.
      out_.messages[*status_msg_].item.reset();
      status_unsent_ = true;
    }
    if (const auto it = first_of(Lane::zone); it != items.end()) {
      zone_ = it->word;
      zone_msg_ = add(sent_of(*it, static_cast<std::size_t>(it - items.begin())));
      zone_unsent_ = true;
    } else {
      const TrafficItem z = default_zone(status_, rng);
      zone_ = z.word;
      zone_msg_ = add(sent_of(z, 0));
      out_.messages[*zone_msg_].item.reset();
      zone_unsent_ = true;
    }
  }

  // Can be called once, since it moves the plan out. advance() runs before word_for(), so an item
  // that becomes free to start at slot k can already go out in slot k.
  TrafficPlan run(std::size_t slot_count) {
    for (std::size_t k = 0; k < slot_count; ++k) {
      const unsigned s = (first_slot_ + k) % 16;
      advance(k);
      out_.slots.push_back(link_item(word_for(s, k)));
    }
    return std::move(out_);
  }

 private:
  // A call in progress, holding one of the two channel entries of the status word. `msg` is its
  // index in the log.
  struct Call {
    traffic::ChannelEntry entry;
    std::uint64_t end_slot = 0;
    std::size_t msg = 0;
  };

  // Returns an index, not a pointer, because a later push_back may move the messages.
  std::size_t add(SentMessage m) {
    out_.messages.push_back(std::move(m));
    return out_.messages.size() - 1;
  }

  double at(std::uint64_t k) const { return kSlotSeconds * static_cast<double>(k); }

  // Takes items off the list as far as they can start now.
  void advance(std::uint64_t k) {
    // The list is strictly in order: an item that can't start yet returns and holds back
    // everything behind it, leaving `next_` on it for the following slot. The guard limits one
    // slot to a single pass, so no item is taken twice in the same slot.
    for (std::size_t guard = 0; !items_.empty() && guard < items_.size(); ++guard) {
      const std::size_t i = next_ % items_.size();
      const TrafficItem& item = items_[i];
      switch (item.lane) {
        case Lane::status: {
          if (status_unsent_) return;  // the status before it has not gone out yet
          SentMessage m = sent_of(item, i);
          // Compared before `status_` is overwritten below; swapping the steps would make every
          // status look like a repeat.
          if (status_msg_ && status_key(item.status) == status_key(status_)) {
            m.repeat_of = status_msg_;
            m.since_s = at(k) - last_status_s_;
          }
          status_ = item.status;
          status_msg_ = add(std::move(m));
          status_unsent_ = true;
          break;
        }
        case Lane::zone: {
          if (zone_unsent_) return;
          SentMessage m = sent_of(item, i);
          if (zone_msg_ && item.word == zone_) {
            m.repeat_of = zone_msg_;
            m.since_s = at(k) - last_zone_s_;
          }
          zone_ = item.word;
          zone_msg_ = add(std::move(m));
          zone_unsent_ = true;
          break;
        }
        case Lane::call_setup:
          // A set-up still waiting for slot 5 blocks the next, so none is overwritten unsent.
          if (setup_) return;
          setup_ = add(sent_of(item, i));
          setup_word_ = item.word;
          break;
        case Lane::call: {
          // One call per channel at a time: a receiver tracks calls by channel.
          const bool channel_busy = std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) {
            return c && c->entry.channel == item.entry.channel;
          });
          auto free = std::find_if(calls_.begin(), calls_.end(), [](const auto& c) { return !c; });
          // With both entries taken, or the channel still in use, the call waits; a third call on
          // another channel starts only after one of the two has ended.
          if (free == calls_.end() || channel_busy) return;
          SentMessage m = sent_of(item, i);
          if (!item.entry.radio) m.records = {"call", "call_end"};
          // Stays false until a status word has shown the channel free, so a call cut off by the
          // end of the plan is logged as incomplete.
          m.complete = false;
          // Each call has a serial of its own: a call sent again counts on from the plan's serial.
          traffic::ChannelEntry entry = item.entry;
          // The count is per list item and starts at zero: a plan serial of 254 goes out as 254,
          // 255, then 0, wrapping at eight bits.
          entry.call_serial = static_cast<std::uint8_t>(entry.call_serial + calls_made_[i]++);
          m.fields.set("serial", json::Value(std::uint64_t{entry.call_serial}));
          *free = Call{entry, k + static_cast<std::uint64_t>(item.duration_s / kSlotSeconds), add(std::move(m))};
          break;
        }
        case Lane::message: {
          // One message item at a time: its words must all be out before the next is queued, since
          // `message_` names a single owner for the whole queue.
          if (!words_.empty()) return;
          for (const Bytes& msg : item.messages) {
            const auto w = traffic::message_words_of(msg, item.address);
            words_.insert(words_.end(), w.begin(), w.end());
          }
          SentMessage m = sent_of(item, i);
          if (item.kind == "in_zone") {
            // Finds an earlier sending with identical bytes, judged by the first message only,
            // which an in_zone item must therefore have.
            const auto seen = in_zone_seen_.find(as_key(item.messages.front()));
            if (seen != in_zone_seen_.end()) {
              m.repeat_of = seen->second.first;
              m.since_s = at(k) - seen->second.second;
            }
          }
          m.complete = false;
          message_ = add(std::move(m));
          // An empty key marks the other kinds, which are not remembered for repeats.
          in_zone_key_ = item.kind == "in_zone" ? as_key(item.messages.front()) : std::string();
          break;
        }
        case Lane::common:
        case Lane::uplink:
          broken_invariant("common or uplink traffic on a downlink channel");  // refused when the plan is read
      }
      ++next_;
    }
  }

  // Builds the word for slot number `s` at position `k` and logs it. Slots 3, 4, 5, 11, 12 and 13
  // have fixed uses; the remaining ten of the frame carry queued message words, or idle words when
  // none wait.
  LinkWord word_for(unsigned s, std::uint64_t k) {
    if (s == 3 || s == 11) {
      std::array<std::array<std::uint8_t, 11>, 2> entries{};
      for (std::size_t e = 0; e < 2; ++e) {
        traffic::ChannelEntry idle;
        entries[e] = traffic::channel_entry(idle);
        if (!calls_[e]) continue;
        Call& c = *calls_[e];
        SentMessage& m = out_.messages[c.msg];
        // A call logs each status word that shows it, including the final one that shows the
        // channel free.
        m.slots.push_back(k);
        // The end falls on the first status slot at or after `end_slot`. A 2 s call taken at k = 0
        // has end_slot 50; with first slot 0 the status words go out at 3, 11, 19 and so on, so it
        // ends at 51.
        if (k >= c.end_slot) {
          // The call ends: one status word shows the channel free, then the entry is free for the next call.
          traffic::ChannelEntry ended = c.entry;
          ended.busy = false;
          entries[e] = traffic::channel_entry(ended);
          m.complete = true;
          calls_[e].reset();
        } else {
          entries[e] = traffic::channel_entry(c.entry);
        }
      }
      note(status_msg_, status_unsent_, k);
      last_status_s_ = at(k);
      return traffic::status_word(static_cast<std::uint8_t>(s), status_, entries[0], entries[1]);
    }
    if (s == 4) {
      note(zone_msg_, zone_unsent_, k);
      last_zone_s_ = at(k);
      // `zone_` itself stays as the item gave it, because advance() compares it with later items'
      // words.
      return in_slot(zone_, s);
    }
    if (s == 5) {
      if (!setup_) return traffic::idle_message_word(5);
      out_.messages[*setup_].slots.push_back(k);
      // Sent once; clearing it lets the next set-up leave the list.
      setup_.reset();
      return setup_word_;
    }
    if (s == 12 || s == 13) {
      // Broadcast slots: the same word every time, which a receiver notes once.
      auto& b = broadcast_[s - 12];
      if (!b) {
        SentMessage m;
        m.kind = "broadcast";
        m.fields.set("slot", json::Value(std::uint64_t{s}));
        m.records = {"unknown_word"};
        m.slots.push_back(k);
        b = add(std::move(m));
      } else {
        ++out_.messages[*b].repeats;
      }
      return traffic::idle_message_word(static_cast<std::uint8_t>(s));
    }
    if (words_.empty()) return traffic::idle_message_word(static_cast<std::uint8_t>(s));
    // Message words are queued before their slot is known, so the slot mark is set only now.
    const LinkWord w = in_slot(words_.front(), s);
    words_.erase(words_.begin());
    out_.messages[*message_].slots.push_back(k);
    if (words_.empty()) out_.messages[*message_].complete = true;
    // Noted only when the last word is out, so a repeat refers to a complete sending and its time
    // counts from there.
    if (words_.empty() && !in_zone_key_.empty()) in_zone_seen_[in_zone_key_] = {*message_, at(k)};
    return w;
  }

  // The first sending of a status or zone goes to its message, later ones count as repeats.
  void note(const std::optional<std::size_t>& msg, bool& unsent, std::uint64_t k) {
    if (!msg) return;
    if (unsent) {
      out_.messages[*msg].slots.push_back(k);
      unsent = false;
    } else {
      ++out_.messages[*msg].repeats;
    }
  }

  const std::vector<TrafficItem>& items_;
  std::uint8_t first_slot_;
  TrafficPlan out_;
  // Counts items taken and keeps growing; the list position is its remainder by the list size.
  std::size_t next_ = 0;
  TrafficItem synthetic_status_;
  traffic::StatusFields status_;
  LinkWord zone_{};
  // Indices into `out_.messages`. An empty `setup_` also means that no set-up is waiting, while
  // `message_` keeps its value after the last word.
  std::optional<std::size_t> status_msg_, zone_msg_, setup_, message_;
  bool status_unsent_ = false, zone_unsent_ = false;
  double last_status_s_ = 0, last_zone_s_ = 0;
  LinkWord setup_word_{};
  std::array<std::optional<Call>, 2> calls_;
  std::unordered_map<std::size_t, unsigned> calls_made_;  // per call item
  // Words of the current message item still to be sent; empty means that the next item may start.
  std::vector<LinkWord> words_;
  std::string in_zone_key_;
  // Keyed by the message bytes as text (GCC 12 warns falsely on comparing byte vectors).
  std::unordered_map<std::string, std::pair<std::size_t, double>> in_zone_seen_;
  // Index 0 is for slot 12, index 1 for slot 13; each is set the first time its slot comes up.
  std::array<std::optional<std::size_t>, 2> broadcast_;
};

}  // namespace

// Shifts by nine hours and reads the result as UTC, so the machine's own time zone plays no part;
// Japan has no summer time. Rounding down keeps times before 1970 right: -0.5 becomes -1, not 0.
traffic::ClockFields japan_time(double unix_s) {
  const auto t = static_cast<std::time_t>(std::floor(unix_s)) + 9 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return {static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
          static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)};
}

// Fractions of a second are dropped, and Unix time 0 gives "1970-01-01T09:00:00+09:00".
std::string japan_time_text(double unix_s) {
  const auto c = japan_time(unix_s);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+09:00", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// `seconds` and `started_s` matter only for the uplink, `slot_count` for the other two, and
// `first_slot` and `rng` for the downlink alone.
TrafficPlan schedule_traffic(const std::vector<TrafficItem>& items, LinkKind link, std::size_t slot_count,
                             double seconds, std::uint8_t first_slot, double started_s, std::mt19937_64& rng) {
  switch (link) {
    case LinkKind::up: return schedule_uplink(items, seconds, started_s);
    case LinkKind::common: return schedule_common(items, slot_count);
    case LinkKind::down: return DownlinkScheduler(items, first_slot, rng).run(slot_count);
  }
  return {};
}

}  // namespace orvek::txgen
