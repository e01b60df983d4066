/*
 * Turns reports from the signal source and the IQ writer into engine events. A reconnect report
 * sets the shared flag and then passes through set_radio_state, while a writer report goes
 * straight to the event channel. The factories wrap both handlers in closures that own their
 * SessionShared, which keeps the atomics and the state cell alive as long as the callback.
 */
#include "engine/session_callbacks.h"

#include <memory>
#include <utility>

#include "base/unicode.h"

namespace orvek::engine {

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

void on_source_reconnect(const SessionShared& shared, std::optional<std::string> status) {
  const float fill = shared.queue_fill->load();
  RadioState next;
  if (status) {
    // Raised before the state changes: were it raised after, a Running report arriving in between
    // could overwrite Reconnecting.
    shared.reconnecting->store(true);
    next = RadioState{RadioState::Reconnecting{std::move(*status)}};
  } else {
    shared.reconnecting->store(false);
    next = RadioState{RadioState::Running{}};
  }
  // With only_if_active true, a late report cannot revive an Idle session.
  set_radio_state(shared, std::move(next), fill, true);
}

void on_iq_writer_status(const SessionShared& shared, const IqWriterStatus& status) {
  if (const auto* f = std::get_if<IqWriterStatus::Failed>(&status.kind)) {
    (void)shared.events.send(EngineEvent{WriterErrorEvent{f->path, f->message}});
    return;
  }
  const auto& r = std::get<IqWriterStatus::Recording>(status.kind);
  IqRecordingEvent e;
  e.radio_id = shared.radio_id;
  e.recording = r.recording;
  e.trigger = r.trigger;
  if (r.path) e.path = path_text(*r.path);
  e.bytes = r.bytes;
  e.dropped_chunks = r.dropped_chunks;
  (void)shared.events.send(EngineEvent{std::move(e)});
}

std::function<void(std::optional<std::string>)> reconnect_callback(SessionShared shared) {
  return [shared = std::move(shared)](std::optional<std::string> status) {
    on_source_reconnect(shared, std::move(status));
  };
}

std::shared_ptr<std::function<void(const IqWriterStatus&)>> iq_writer_status_callback(SessionShared shared) {
  return std::make_shared<std::function<void(const IqWriterStatus&)>>(
      [shared = std::move(shared)](const IqWriterStatus& s) { on_iq_writer_status(shared, s); });
}

}  // namespace orvek::engine
