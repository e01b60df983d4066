/*
 * Turns events into the messages that feed sessions send, and shares each result between sessions.
 * An engine event is looked up in a process-wide cache by the identity of its shared object; on a
 * miss it is packed as binary if its kind and identifier lengths allow, otherwise written as JSON.
 * Application notices bypass the cache, having one prebuilt message each.
 */
#include "web/events/messages.h"

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

namespace orvek::web {

namespace {

// The largest length that the u16 prefix written by put_text can hold.
constexpr std::size_t kMaxIdBytes = std::numeric_limits<std::uint16_t>::max();
// Events whose messages are kept for the other sessions: sessions read one channel in the same order and
// rarely lie this far apart.
constexpr std::size_t kCacheSlots = 1024;
// The JSON writer's first buffer; it grows as an event needs.
constexpr std::size_t kJsonStart = 128;

// Writes little-endian values into a buffer sized beforehand.
class Packer {
 public:
  // Nothing checks bounds: the string must already have its final size and must not be resized
  // while packing.
  explicit Packer(std::string& out) : p_(out.data()) {}
  template <class T>
  void put(T v) {
    static_assert(std::endian::native == std::endian::little || sizeof(T) == 1, "big-endian hosts need a swap");
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
  }
  void put_text(const std::string& s) {
    // The cast relies on the encoders having refused longer identifiers; 65,536 would wrap to 0.
    put(static_cast<std::uint16_t>(s.size()));
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  template <class T>
  void put_array(const std::vector<T>& values) {
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (values.empty()) return;
    std::memcpy(p_, values.data(), values.size() * sizeof(T));
    p_ += values.size() * sizeof(T);
  }

 private:
  char* p_;
};

std::optional<std::string> encode(const engine::AudioEvent& e) {
  if (e.radio_id.size() > kMaxIdBytes || e.channel_id.size() > kMaxIdBytes) return std::nullopt;
  // 13 is the kind (1), the sequence (8) and two length prefixes (2 each). Identifiers of 2 and 3
  // bytes with 480 samples give 13 + 5 + 960 = 978. Since put writes each member at its own width,
  // changing a member's type means changing this sum.
  std::string out(13 + e.radio_id.size() + e.channel_id.size() + 2 * e.samples.size(), '\0');
  Packer p(out);
  p.put(kBinaryAudio);
  p.put(e.sequence);
  p.put_text(e.radio_id);
  p.put_text(e.channel_id);
  p.put_array(e.samples);
  return out;
}

std::optional<std::string> encode(const engine::WaterfallEvent& e) {
  if (e.radio_id.size() > kMaxIdBytes) return std::nullopt;
  // 23 is 1 + 8 + 8 + 4 for the kind and three numbers, plus 2 for the length prefix. A 2-byte
  // identifier with 1,024 bins gives 23 + 2 + 4,096 = 4,121.
  std::string out(23 + e.radio_id.size() + 4 * e.bins.size(), '\0');
  Packer p(out);
  p.put(kBinaryWaterfall);
  p.put(e.seq);
  p.put(e.center_hz);
  p.put(e.span_hz);
  p.put_text(e.radio_id);
  p.put_array(e.bins);
  return out;
}

std::shared_ptr<const FeedMessage> build_message(const engine::EngineEvent& event) {
  auto m = std::make_shared<FeedMessage>();
  if (auto binary = encode_binary_event(event)) {
    m->binary = true;
    m->bytes = std::move(*binary);
  } else {
    m->bytes.reserve(kJsonStart);
    engine::append_event_json(m->bytes, event);
  }
  return m;
}

struct CacheSlot {
  // Weak, so the cache does not keep the event's data alive. It does hold the control block, whose
  // address therefore cannot be reused by another event while the slot refers to it.
  std::weak_ptr<const engine::EngineEvent> event;
  std::shared_ptr<const FeedMessage> message;
};

class MessageCache {
 public:
  // The event must not be null, as a miss dereferences it.
  std::shared_ptr<const FeedMessage> get(const std::shared_ptr<const engine::EngineEvent>& event) {
    // Different events can share a slot; the newer one then replaces the older, which is encoded
    // again if asked for later.
    CacheSlot& slot = slots_[std::hash<const void*>{}(event.get()) % kCacheSlots];
    {
      std::lock_guard lock(mutex_);
      // The same control block, still alive while the caller holds it: the same event.
      if (!slot.event.owner_before(event) && !event.owner_before(slot.event) && !slot.event.expired())
        return slot.message;
    }
    // Encoding runs without the lock so that other sessions are not held up. Two sessions missing
    // at the same moment may both encode the event; each gets an equivalent message and the later
    // store stays in the slot.
    auto built = build_message(*event);
    std::shared_ptr<const FeedMessage> replaced;  // released outside the lock
    {
      std::lock_guard lock(mutex_);
      slot.event = event;
      replaced = std::exchange(slot.message, built);
    }
    return built;
  }

 private:
  std::mutex mutex_;
  std::array<CacheSlot, kCacheSlots> slots_;
};

}  // namespace

std::optional<std::string> encode_binary_event(const engine::EngineEvent& event) {
  if (const auto* a = std::get_if<engine::AudioEvent>(&event)) return encode(*a);
  if (const auto* w = std::get_if<engine::WaterfallEvent>(&event)) return encode(*w);
  return std::nullopt;
}

std::shared_ptr<const FeedMessage> engine_event_message(const std::shared_ptr<const engine::EngineEvent>& event) {
  static MessageCache cache;
  return cache.get(event);
}

std::shared_ptr<const FeedMessage> app_event_message(app::AppEvent event) {
  auto notice = [](app::AppEvent e) {
    return std::make_shared<const FeedMessage>(
        FeedMessage{false, "{\"type\":\"" + std::string(app::to_string(e)) + "\"}"});
  };
  static const auto config_changed = notice(app::AppEvent::ConfigChanged);
  static const auto presets_changed = notice(app::AppEvent::PresetsChanged);
  switch (event) {
    case app::AppEvent::ConfigChanged: return config_changed;
    case app::AppEvent::PresetsChanged: return presets_changed;
  }
  // Reached only for a value outside the cases above.
  return config_changed;
}

}  // namespace orvek::web
