#pragma once
// The JSON-lines files of a session's output folder: per business day and channel a frames file and an events
// file, and per business day one statistics file shared by every radio writing there. One compact JSON object
// per line, each written with one system call, so readers (jq, the program's own file reader) take whole lines
// while the files grow.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/platform/append_file.h"
#include "engine/records.h"
#include "engine/writer_error.h"

namespace orvek::engine {

enum class JsonlKind : std::uint8_t { Frames, Events };
std::string_view to_string(JsonlKind k);

// The record's JSON text, without line feed: the same text the "frame" and "data" events carry as "rec" and the
// TCP sink forwards. Written into `out` (cleared first) so that a caller reuses one buffer.
void frames_line(std::string& out, const FrameRecord& r);
void events_line(std::string& out, const DataRecord& r);
std::string frames_line(const FrameRecord& r);
std::string events_line(const DataRecord& r);

// "{day}_{file-name form of the key}.{kind}.jsonl" and "{day}_stats.jsonl".
std::string jsonl_file_name(std::string_view business_day, std::string_view file_key, JsonlKind kind);
std::string stats_file_name(std::string_view business_day);

// One per radio session, used by the thread that runs the session's output recorder. A file stays open from its
// first line of a business day until the day changes or a write fails; after a failure the lines of that file
// are dropped, without further errors, for 30 whole seconds of the clock or until the business day changes.
class JsonlWriter {
 public:
  JsonlWriter(std::filesystem::path dir, std::uint8_t day_boundary_hour, std::shared_ptr<const SessionClock> clock,
              std::shared_ptr<AppendFs> fs = system_append_fs());

  // Appends `line` and a line feed to the file of (file key, kind) for the clock's business day. Nothing: written,
  // or dropped during a back-off.
  std::optional<WriterError> append_line(std::string_view file_key, JsonlKind kind, std::string_view line);

 private:
  struct Key {
    std::string file_key;
    JsonlKind kind;
  };
  struct KeyView {
    std::string_view file_key;
    JsonlKind kind;
  };
  struct KeyLess {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.file_key, k.kind}; }
    static KeyView view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = view(a), y = view(b);
      if (x.kind != y.kind) return x.kind < y.kind;
      return x.file_key < y.file_key;
    }
  };
  struct OpenFile {
    std::string day;
    std::filesystem::path path;
    std::unique_ptr<AppendFile> file;
    bool mend = false;  // the file ended inside a line when opened: the next write starts with a line feed
  };
  struct Failure {
    std::int64_t seconds;
    std::string day;
  };

  // The business day of the last second asked about: lines come many a second, and the zone's rules are slow.
  const std::string& day_of(const ZonedTime& t);

  std::filesystem::path dir_;
  std::uint8_t day_boundary_hour_;
  std::shared_ptr<const SessionClock> clock_;
  std::shared_ptr<AppendFs> fs_;
  std::map<Key, OpenFile, KeyLess> open_;
  std::map<Key, Failure, KeyLess> failures_;
  std::string buf_;
  std::optional<std::int64_t> day_second_;
  TimeZone day_zone_ = TimeZone::utc();
  std::string day_text_;
};

// Appends the lines of one statistics tick (channel lines, then the radio line), each followed by a line feed,
// to the day's statistics file with one write call, since other radios may append to the same file at the same
// moment. The file is opened and closed here; there is no back-off.
std::optional<WriterError> append_stats_lines(const std::filesystem::path& dir, std::string_view business_day,
                                              std::span<const std::string> lines);
std::optional<WriterError> append_stats_lines(AppendFs& fs, const std::filesystem::path& dir,
                                              std::string_view business_day, std::span<const std::string> lines);

}  // namespace orvek::engine
