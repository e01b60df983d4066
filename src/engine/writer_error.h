#pragma once
// What a recorder's failed file operation yields: the file's full path and the system's error text. Every
// recorder (JSON lines, WAV, IQ) returns these; the output recorder and the statistics tick publish them as
// "writer_error" events.

#include <filesystem>
#include <span>
#include <string>

#include "engine/events.h"

namespace orvek::engine {

// One failed I/O call: the system's error number, or 0 for a write the system accepted with zero bytes.
struct IoError {
  int os_error = 0;
  bool operator==(const IoError&) const = default;
};

// "No space left on device (os error 28)"; "failed to write whole buffer" for a zero-byte write.
std::string io_error_text(const IoError& e);

struct WriterError {
  std::filesystem::path path;  // folder joined with the file name, kept as the bytes the system has
  std::string message;
  bool operator==(const WriterError&) const = default;
};

WriterError writer_error_record(const std::filesystem::path& path, const IoError& e);

// One "writer_error" event per error, in order; the path shown as text (bytes that are no UTF-8 replaced).
void report_writer_error(EngineEventSender& events, std::span<const WriterError> errors);

}  // namespace orvek::engine
