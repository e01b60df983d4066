#pragma once
// What the event feed sends for each event: audio blocks and waterfall rows as compact binary messages (they are
// most of the traffic), every other engine event and every notice as its JSON text. A message is built once and
// shared by every browser's session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_core/app_state.h"
#include "engine/events.h"

namespace orvek::web {

// Binary message kinds, the first byte of each.
inline constexpr std::uint8_t kBinaryAudio = 1;
inline constexpr std::uint8_t kBinaryWaterfall = 2;

// Little-endian, no gaps:
//   audio      1 | seq u64 | R u16 | radio_id | C u16 | channel_id | pcm i16 × N        (13 + R + C + 2N bytes)
//   waterfall  2 | seq u64 | center_hz u64 | span_hz u32 | R u16 | radio_id | f32 × N  (23 + R + 4N bytes)
// Identifiers are copied byte for byte and bins bit for bit. Nothing for other kinds, and for an identifier
// longer than 65,535 bytes (its length would not fit): the caller then sends the JSON text.
std::optional<std::string> encode_binary_event(const engine::EngineEvent& event);

struct FeedMessage {
  bool binary = false;
  std::string bytes;
};

// The message of one engine event. The same event (one shared copy from the channel) gives the same message
// object to every session that asks while it is recent, so it is encoded once however many browsers listen.
std::shared_ptr<const FeedMessage> engine_event_message(const std::shared_ptr<const engine::EngineEvent>& event);

// {"type":"config_changed"} or {"type":"presets_changed"}.
std::shared_ptr<const FeedMessage> app_event_message(app::AppEvent event);

}  // namespace orvek::web
