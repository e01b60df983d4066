/*
 * Turns a failed file operation into a record of path and readable text and sends such records as
 * engine events; error number 0 gets fixed text, as no system error belongs to it.
 */
#include "engine/writer_error.h"

#include "base/os_error.h"
#include "engine/session_callbacks.h"

namespace orvek::engine {

std::string io_error_text(const IoError& e) {
  if (e.os_error == 0) return "failed to write whole buffer";
  return os_error_text(e.os_error);
}

WriterError writer_error_record(const std::filesystem::path& path, const IoError& e) {
  return WriterError{path, io_error_text(e)};
}

void report_writer_error(EngineEventSender& events, std::span<const WriterError> errors) {
  for (const auto& e : errors) (void)events.send(EngineEvent{WriterErrorEvent{path_text(e.path), e.message}});
}

}  // namespace orvek::engine
