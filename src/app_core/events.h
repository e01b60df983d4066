#pragma once
// The engine's events as the page reads them: one compact JSON object per event, "type" first. The desktop's
// event pump and the web console's feed (for every kind but audio and waterfall, which it sends in a binary form
// of its own) send exactly this text. The engine's own event writer produces it; nothing here formats a value.
//
// The desktop's pump: one task per "subscribe", sending every engine event published after the subscription to
// the page's ordered reply channel, one JSON object per message, in publication order.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "base/cancel.h"
#include "base/task.h"
#include "engine/events.h"

namespace orvek::app {

struct EventJsonError {
  std::string message;
};

// The event's text. A well-formed event always writes; only running out of memory fails, and the pump then ends
// its subscription. The event is only read: the channel shares it with its other receivers.
std::expected<std::string, EventJsonError> write_engine_event_json(const engine::EngineEvent& event);

inline constexpr std::string_view kEventsLogTarget = "orvek_app_core::events";

// The page's ordered reply channel as the pump uses it.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Queues one message for the page without waiting for it to be read; false when the page can no longer
  // receive it (its window is gone, it reloaded).
  virtual bool deliver(std::string json_text) = 0;
  // False while the page has not yet read enough of what it was given: the pump then takes no more events, so
  // a page slower than the engine lets the oldest go (the lag warning) instead of piling them up in memory.
  virtual bool has_room() const { return true; }
  // `fn` is called, from any thread, whenever has_room() may have turned true again; an empty one unsets it.
  // One pump listens at a time.
  virtual void on_room(std::function<void()> fn) { (void)fn; }
};

// Sends every engine event the receiver takes to the channel and discards the application events (the windows
// hear those by their own road). While the channel has no room it takes no engine event, so the engine's
// channel overflows and reports the loss as a lag. A receiver that lagged is reported as a warning and resumes at the oldest event
// still kept; a closed one is left out. Ends, silently, when an event cannot be written or delivered, when both
// receivers are closed, or when `cancel` fires while it waits: writing and delivering one event is never cut.
// When both receivers have something, which goes first is picked at random, so neither starves the other.
// `context` names the page it feeds in its lag warnings ("window main"), as several pumps may run at once.
Task<void> engine_event_pump(engine::EngineEventSender::Receiver engine_events, Broadcast<AppEvent>::Receiver app_events,
                             std::shared_ptr<EventChannel> channel, CancellationToken cancel,
                             std::string context = {});

// A running pump: `cancel` asks it to stop and returns at once (the pump stops at its next wait; one delivery in
// progress still completes); `ended` completes when it has stopped. Dropping the handle leaves the pump running.
struct EventPumpHandle {
  CancellationToken token;
  JoinHandle<void> ended;

  void cancel() const { token.cancel(); }
};

// Starts a pump over a fresh subscription (`ops::subscribe`) on the runtime.
EventPumpHandle spawn_engine_event_pump(TaskRuntime& runtime, ops::EventReceivers receivers,
                                        std::shared_ptr<EventChannel> channel, std::string context = {});

}  // namespace orvek::app
