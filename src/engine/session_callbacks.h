#pragma once
// The two callbacks a session hands to code that knows nothing of the engine: the reconnect callback of a network
// source, which moves the session's RadioState, and the IQ writer's status callback, which publishes recording
// progress and failures. Each owns a clone of the session's SessionShared.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "engine/events.h"
#include "engine/session_shared.h"

namespace orvek::engine {

// What the IQ writer reports.
struct IqWriterStatus {
  struct Recording {
    std::optional<std::filesystem::path> path;  // the current or last recording
    std::uint64_t bytes = 0;
    std::uint64_t dropped_chunks = 0;
    bool recording = false;
    std::optional<IqTrigger> trigger;
  };
  struct Failed {
    std::string path;
    std::string message;
  };
  std::variant<Recording, Failed> kind;
};

// A text: the source lost its connection (or failed to get it back) for that reason; nothing: it is back. Changes
// the state only while the session is Opening, Running or Reconnecting.
void on_source_reconnect(const SessionShared& shared, std::optional<std::string> status);
// Recording: an iq_recording event (a path that is not valid Unicode shown with U+FFFD); Failed: a writer_error
// event. Nobody subscribing: the event is dropped.
void on_iq_writer_status(const SessionShared& shared, const IqWriterStatus& status);

// The callables as the source and the IQ writer take them, each owning its clone.
std::function<void(std::optional<std::string>)> reconnect_callback(SessionShared shared);
std::shared_ptr<std::function<void(const IqWriterStatus&)>> iq_writer_status_callback(SessionShared shared);

// The path as display text: its bytes as UTF-8, with U+FFFD for any part that is not.
std::string path_text(const std::filesystem::path& p);

}  // namespace orvek::engine
