#pragma once
// The engine's events as the page reads them: one compact JSON object per event, "type" first. The desktop's
// event pump and the web console's feed (for every kind but audio and waterfall, which it sends in a binary form
// of its own) send exactly this text. The engine's own event writer produces it; nothing here formats a value.

#include <expected>
#include <string>

#include "engine/events.h"

namespace orvek::app {

struct EventJsonError {
  std::string message;
};

// Consumes the event and returns its text. A well-formed event always writes; only running out of memory fails,
// and the pump then ends its subscription.
std::expected<std::string, EventJsonError> write_engine_event_json(engine::EngineEvent event);

}  // namespace orvek::app
