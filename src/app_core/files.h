#pragma once
// Records of the output-file operations: one entry of the output-folder listing, one read of a JSON-lines file
// and one recorded call of a business day.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::app {

enum class OutputKind { frames, events, wav, stats };

inline std::string_view to_string(OutputKind k) {
  switch (k) {
    case OutputKind::frames: return "frames";
    case OutputKind::events: return "events";
    case OutputKind::wav: return "wav";
    case OutputKind::stats: return "stats";
  }
  return "frames";
}

// Fields in the order of their JSON keys.
struct OutputFile {
  std::string name;  // relative to the output folder; "replay/..." for a played-back recording's files
  OutputKind kind = OutputKind::frames;
  std::string business_day;        // YYYY-MM-DD, as the name begins
  std::optional<std::string> channel;  // none for statistics files
  std::uint64_t size = 0;             // bytes
  std::int64_t modified = 0;          // milliseconds since 1970-01-01T00:00:00Z
  bool replay = false;
  bool operator==(const OutputFile&) const = default;
};

struct JsonlChunk {
  std::vector<std::string> lines;            // complete lines without their line ends
  std::optional<std::uint64_t> next_offset;  // none when nothing is left to read
  bool operator==(const JsonlChunk&) const = default;
};

struct CallSummary {
  std::string name;  // the recording's relative path
  std::string channel;
  std::string started_at;  // ISO-8601 local time with offset
  double duration_sec = 0;
  std::vector<std::string> train_nos;  // in order of first appearance
  bool operator==(const CallSummary&) const = default;
};

}  // namespace orvek::app
