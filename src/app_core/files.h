#pragma once
// The recorder's output folder as the front end sees it: the listing of its files (and those of its "replay"
// sub-folder) by the output-name grammar, reading them back in pages of whole lines or whole, and the calls of a
// business day with the trains heard around them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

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

struct CallRecord {
  std::string name;  // the recording's relative path
  std::string channel;
  std::string started_at;  // "%Y-%m-%dT%H:%M:%S%:z" in the local zone
  double duration_sec = 0;
  std::vector<std::string> train_nos;  // in order of first appearance
  bool operator==(const CallRecord&) const = default;
};

class AppState;

namespace files {

// A name the output-name grammar accepts. `time` is the six-digit start time of a voice file.
struct ParsedName {
  std::string business_day;
  std::optional<std::string> channel;
  std::optional<std::string> time;
  bool replay = false;
  OutputKind kind = OutputKind::frames;
  bool operator==(const ParsedName&) const = default;
};

// Tests on bytes, case-sensitive: [replay/]D_C.frames.jsonl, D_C.events.jsonl, D_stats.jsonl,
// D_C_voice_HHMMSS.wav or D_C_voice_HHMMSS_n.wav, D shaped like YYYY-MM-DD. Nothing for any other name.
std::optional<ParsedName> parse_output_name(std::string_view name);

// The folder's output files, then those of its "replay" sub-folder when that is a real folder, by name.
std::vector<OutputFile> scan_output_dir(const std::filesystem::path& dir);

// The configured output folder ("output.dir" of config.json, or the default).
std::filesystem::path output_dir(AppState& state);
std::vector<OutputFile> list_output_files(AppState& state);

// The path of an output file of one of the `allowed` kinds directly in `dir` or its "replay" sub-folder;
// otherwise "このファイルは読めません" or "ファイルを読めませんでした: {system reason}".
std::expected<std::filesystem::path, std::string> resolve_output_file(const std::filesystem::path& dir,
                                                                      std::string_view name,
                                                                      std::initializer_list<OutputKind> allowed);

// Whole lines from `offset`, at most `limit` bytes (clamped to 1 B .. 16 MiB) read; a trailing line without its
// line feed is left for the next read, whose offset `next_offset` gives.
inline constexpr std::uint64_t kMaxJsonlRead = 16 * 1024 * 1024;
std::expected<JsonlChunk, std::string> read_jsonl_in(const std::filesystem::path& dir, std::string_view name,
                                                    std::uint64_t offset, std::uint64_t limit);
std::expected<JsonlChunk, std::string> read_jsonl(AppState& state, std::string_view name, std::uint64_t offset,
                                                 std::uint64_t limit);

// A voice file's bytes, header included.
std::expected<std::string, std::string> read_wav_in(const std::filesystem::path& dir, std::string_view name);
std::expected<std::string, std::string> read_wav(AppState& state, std::string_view name);

// A voice file opened for reading in pieces (a download streams it), after the same checks as read_wav: an open
// descriptor of a regular file, which the caller closes, and the file's size when it was opened.
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
};
std::expected<OpenedFile, std::string> open_wav_in(const std::filesystem::path& dir, std::string_view name);
std::expected<OpenedFile, std::string> open_wav(AppState& state, std::string_view name);
// The same opening done only from what the kernel and the configuration cache already hold, for a thread that
// must never wait on a disk or a lock: nothing whenever that does not suffice or anything fails, and the caller
// then opens with open_wav, which gives the reason.
std::optional<OpenedFile> open_wav_from_cache(AppState& state, std::string_view name);
// "ファイルを読めませんでした: {system reason}", the readers' text for a read that failed.
std::string read_failure(int errnum);

// The voice calls of a business day (YYYY-MM-DD; anything else gives none), newest first, each with the train
// numbers of the channel's call messages from 10 s before its start to 10 s after its end.
std::vector<CallRecord> build_call_list(const std::filesystem::path& dir, std::string_view business_day,
                                        bool replay, std::uint8_t day_boundary_hour, TimeZone zone);
std::vector<CallRecord> list_calls(AppState& state, std::string_view business_day, bool replay);

}  // namespace files

}  // namespace orvek::app
