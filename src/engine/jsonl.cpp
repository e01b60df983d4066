/*
 * Renders frame and data records as JSON text and appends such lines to files named by business
 * day. `append_line` takes the day from the clock, skips a file still in its back-off, opens the
 * file when needed, and writes the line from one buffer. A failure moves the file's key from
 * `open_` to `failures_`, so a key is never in both maps. `append_stats_lines` keeps nothing
 * between calls: it opens, locks, writes and closes in one go. Both paths check the file's end on
 * opening, so that a line cut short earlier is ended before new text follows.
 */
#include "engine/jsonl.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/json/write.h"
#include "engine/business_day.h"
#include "engine/channel_file_name.h"

namespace orvek::engine {
namespace {

// Compared with `<` on whole seconds: after a failure at second 100 lines are dropped through 129,
// and a line at 130 tries the file again.
constexpr std::int64_t kBackoffSeconds = 30;

// Every byte, repeating the call for what the system did not take and after an interruption. A call that takes
// nothing is a failure of its own.
std::expected<void, IoError> write_all(AppendFile& f, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = f.write_some(bytes);
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(IoError{n.error()});
    }
    if (*n == 0) return std::unexpected(IoError{0});
    // The `min` keeps a count larger than the request from pushing `remove_prefix` past the end,
    // which would be undefined.
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

struct Opened {
  std::unique_ptr<AppendFile> file;
  // A failed write can leave a partial line at the end; the next line must not be glued onto it.
  bool ends_mid_line = false;
};

// `shared`: other radios append to the file too, a tick at a time, and hold it while they do, since a line of
// theirs still being written would look like a partial one.
std::expected<Opened, IoError> open_line_file(AppendFs& fs, const std::filesystem::path& dir,
                                              const std::filesystem::path& path, bool shared = false) {
  if (auto made = fs.create_dir_all(dir); !made) return std::unexpected(IoError{made.error()});
  auto file = fs.open_append(path);
  if (!file) return std::unexpected(IoError{file.error()});
  // The lock must come before the look at the last byte; the other way round, another radio's
  // half-written line could be taken for a broken one.
  if (shared) (*file)->lock_exclusive();
  const auto last = (*file)->last_byte();
  // An empty or unreadable file gives no last byte and counts as ending cleanly, so no stray blank
  // line is put at its start.
  return Opened{std::move(*file), last && *last != '\n'};
}

}  // namespace

std::string_view to_string(JsonlKind k) {
  switch (k) {
    case JsonlKind::Frames: return "frames";
    case JsonlKind::Events: return "events";
  }
  return "events";
}

void frames_line(std::string& out, const FrameRecord& r) {
  out.clear();
  json::Writer w(out);
  write_json(w, r);
}

void events_line(std::string& out, const DataRecord& r) {
  out.clear();
  json::Writer w(out);
  write_json(w, r);
}

std::string frames_line(const FrameRecord& r) {
  std::string out;
  out.reserve(512);
  frames_line(out, r);
  return out;
}

std::string events_line(const DataRecord& r) {
  std::string out;
  out.reserve(256);
  events_line(out, r);
  return out;
}

std::string jsonl_file_name(std::string_view business_day, std::string_view file_key, JsonlKind kind) {
  return fmt::format("{}_{}.{}.jsonl", business_day, file_name_safe(file_key), to_string(kind));
}

std::string stats_file_name(std::string_view business_day) { return fmt::format("{}_stats.jsonl", business_day); }

JsonlWriter::JsonlWriter(std::filesystem::path dir, std::uint8_t day_boundary_hour,
                         std::shared_ptr<const SessionClock> clock, std::shared_ptr<AppendFs> fs)
    : dir_(std::move(dir)), day_boundary_hour_(day_boundary_hour), clock_(std::move(clock)), fs_(std::move(fs)) {
  buf_.reserve(128);
}

// Works the day out again only when the second or the zone differs from the last call;
// `day_second_` starts empty, so the first call always does. The result refers to `day_text_`,
// which the next call may overwrite, so whoever keeps the day must copy it.
const std::string& JsonlWriter::day_of(const ZonedTime& t) {
  if (day_second_ != t.seconds || !(day_zone_ == t.zone)) {
    day_text_ = business_day_text(t, day_boundary_hour_);
    day_second_ = t.seconds;
    day_zone_ = t.zone;
  }
  return day_text_;
}

std::optional<WriterError> JsonlWriter::append_line(std::string_view file_key, JsonlKind kind,
                                                    std::string_view line) {
  const KeyView key{file_key, kind};
  const ZonedTime now = clock_->now();
  const std::string& day = day_of(now);

  if (auto f = failures_.find(key); f != failures_.end()) {
    // A new business day ends the back-off early, because the line then belongs to a different
    // file.
    if (now.seconds - f->second.seconds < kBackoffSeconds && f->second.day == day) return std::nullopt;
    failures_.erase(f);
  }

  auto it = open_.find(key);
  // Erasing the entry closes yesterday's file; the step below then opens today's under the same
  // key.
  if (it != open_.end() && it->second.day != day) {
    open_.erase(it);
    it = open_.end();
  }

  // Starts the back-off for this key and builds the one error the caller sees for it. The entry in
  // `open_` must be gone by then, or the next try would reuse the failed handle.
  const auto fail = [&](std::filesystem::path path, const IoError& e) {
    failures_.insert_or_assign(Key{std::string(file_key), kind}, Failure{now.seconds, day});
    return writer_error_record(path, e);
  };

  if (it == open_.end()) {
    std::filesystem::path path = dir_ / jsonl_file_name(day, file_key, kind);
    auto opened = open_line_file(*fs_, dir_, path);
    if (!opened) return fail(std::move(path), opened.error());
    it = open_
             .insert_or_assign(Key{std::string(file_key), kind},
                               OpenFile{day, std::move(path), std::move(opened->file), opened->ends_mid_line})
             .first;
  }

  // Line and line feed go out together, so that normally one call writes both. If an earlier write
  // stopped after `{"a":` the buffer becomes a line feed, the new line and a line feed, leaving
  // the broken piece on a line of its own.
  buf_.clear();
  if (it->second.mend) buf_ += '\n';
  buf_.append(line);
  buf_ += '\n';
  if (auto written = write_all(*it->second.file, buf_); !written) {
    // The path is moved out first, since erasing the entry destroys it along with the file handle.
    std::filesystem::path path = std::move(it->second.path);
    open_.erase(it);
    return fail(std::move(path), written.error());
  }
  // Cleared only once the write has succeeded; after that each line ends with its own line feed.
  it->second.mend = false;
  return std::nullopt;
}

std::optional<WriterError> append_stats_lines(AppendFs& fs, const std::filesystem::path& dir,
                                              std::string_view business_day, std::span<const std::string> lines) {
  const std::filesystem::path path = dir / stats_file_name(business_day);
  auto opened = open_line_file(fs, dir, path, true);
  if (!opened) return writer_error_record(path, opened.error());
  // Exact size, so the text is built without reallocating: lines of 10 and 20 bytes after a
  // partial one need 1 + 11 + 21 = 33 bytes.
  std::size_t size = opened->ends_mid_line ? 1 : 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string text;
  text.reserve(size);
  if (opened->ends_mid_line) text += '\n';
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  if (auto written = write_all(*opened->file, text); !written) return writer_error_record(path, written.error());
  return std::nullopt;
}

std::optional<WriterError> append_stats_lines(const std::filesystem::path& dir, std::string_view business_day,
                                              std::span<const std::string> lines) {
  return append_stats_lines(*system_append_fs(), dir, business_day, lines);
}

}  // namespace orvek::engine
