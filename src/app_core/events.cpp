#include "app_core/events.h"

#include <exception>
#include <utility>

namespace orvek::app {

namespace {

// A waterfall row of 4,096 bins is about 40 kB; a buffer grown past this by an odd huge event is let go.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

std::expected<std::string, EventJsonError> write_engine_event_json(engine::EngineEvent event) {
  // One buffer per sending thread, reused from event to event, so a row of bins is laid out without regrowing;
  // the text handed out is then one allocation of its exact size.
  thread_local std::string buffer;
  try {
    buffer.clear();
    engine::append_event_json(buffer, event);
    std::string text(buffer);
    if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
    return text;
  } catch (const std::exception& e) {
    std::string().swap(buffer);
    return std::unexpected(EventJsonError{e.what()});
  }
}

}  // namespace orvek::app
