#include "app_core/events.h"

#include <exception>
#include <random>
#include <utility>

#include "base/broadcast_wait.h"
#include "base/log.h"
#include "base/log_context.h"

namespace orvek::app {

namespace {

// A waterfall row of 4,096 bins is about 40 kB; a buffer grown past this by an odd huge event is let go.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

std::expected<std::string, EventJsonError> write_engine_event_json(const engine::EngineEvent& event) {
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

Task<void> engine_event_pump(engine::EngineEventSender::Receiver engine_events, Broadcast<AppEvent>::Receiver app_events,
                             std::shared_ptr<EventChannel> channel, CancellationToken cancel, std::string context) {
  ReadySignal ready;
  ready.watch(engine_events);
  ready.watch(app_events);
  const CancellationToken::Registration woken_by_cancel = cancel.on_cancel([ready] { ready.notify(); });
  channel->on_room([ready] { ready.notify(); });
  struct Unlisten {
    EventChannel& channel;
    ~Unlisten() { channel.on_room({}); }
  } unlisten{*channel};
  std::minstd_rand pick(std::random_device{}());
  bool engine_open = true;
  bool app_open = true;

  while (engine_open || app_open) {
    ready.arm();
    if (cancel.is_cancelled()) co_return;
    const bool engine_first = engine_open && (!app_open || (pick() & 1) != 0);
    bool handled = false;
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      if ((turn == 0) == engine_first) {
        if (!engine_open || !channel->has_room()) continue;
        BroadcastResult<engine::EngineEvent> r = engine_events.try_recv();
        if (r) {
          // Writing and delivering run without a wait in between, so a cancellation never cuts a message.
          auto text = write_engine_event_json(**r);
          r = {};
          if (!text || !channel->deliver(std::move(*text))) co_return;
          handled = true;
        } else if (r.error().error == BroadcastError::Lagged) {
          log::warn_in(context, kEventsLogTarget,
                       "フロントが追いつかず {} 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                       r.error().missed);
          handled = true;
        } else if (r.error().error == BroadcastError::Closed) {
          engine_open = false;
          engine_events = {};
          handled = true;
        }
      } else {
        if (!app_open) continue;
        BroadcastResult<AppEvent> r = app_events.try_recv();
        if (r) {
          handled = true;  // the windows hear these as shell events; nothing goes to the page here
        } else if (r.error().error == BroadcastError::Lagged) {
          log::warn_in(context, kEventsLogTarget, "通知を {} 件取りこぼした", r.error().missed);
          handled = true;
        } else if (r.error().error == BroadcastError::Closed) {
          app_open = false;
          app_events = {};
          handled = true;
        }
      }
    }
    if (!handled) {
      Task<void> woken = ready.wait();
      co_await std::move(woken);
    }
  }
}

EventPumpHandle spawn_engine_event_pump(TaskRuntime& runtime, ops::EventReceivers receivers,
                                        std::shared_ptr<EventChannel> channel, std::string context) {
  CancellationToken token;
  JoinHandle<void> ended = spawn(runtime, engine_event_pump(std::move(receivers.engine), std::move(receivers.app),
                                                            std::move(channel), token, std::move(context)));
  return EventPumpHandle{token, std::move(ended)};
}

}  // namespace orvek::app
