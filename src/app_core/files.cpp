#include "app_core/files.h"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "app_core/ops.h"
#include "base/json/parse.h"
#include "base/os_error.h"
#include "base/platform/cached_open.h"
#include "base/platform/time_zone.h"
#include "base/unicode.h"

namespace orvek::app::files {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplayPrefix = "replay/";
constexpr std::string_view kNotReadable = "このファイルは読めません";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::int64_t millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// The entries of an open folder (the descriptor is taken over), by the grammar, without opening any file.
void collect_fd(Fd folder, std::string_view prefix, std::vector<OutputFile>& out) {
  DIR* d = ::fdopendir(folder.get());
  if (!d) return;
  folder.release();
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view file = e->d_name;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!json::valid_utf8(file)) continue;
    std::string name = std::string(prefix) + std::string(file);
    auto parsed = parse_output_name(name);
    if (!parsed) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::move(name), parsed->kind, std::move(parsed->business_day), std::move(parsed->channel),
                   static_cast<std::uint64_t>(st.st_size), millis_since_epoch(st.st_mtim), parsed->replay});
  }
  ::closedir(d);
}

// How a path is looked up: as usual, or from the kernel's caches alone for a thread that must not wait on a
// disk (any failure then only means "look it up as usual").
enum class Lookup : std::uint8_t { MayWait, CacheOnly };

Fd open_at(Lookup lookup, int dirfd, const char* path, int flags) {
  return Fd(lookup == Lookup::CacheOnly ? platform::open_cached(dirfd, path, flags) : ::openat(dirfd, path, flags));
}

Fd open_folder(const fs::path& dir, Lookup lookup = Lookup::MayWait) {
  return open_at(lookup, AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The "replay" sub-folder of an open output folder, only when it is a folder and not a link.
Fd open_replay(int output_fd, Lookup lookup = Lookup::MayWait) {
  return open_at(lookup, output_fd, "replay", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A name resolved to the folder that holds it (open) and its file name there.
struct Located {
  Fd folder;
  std::string file;
  fs::path path;
};

std::expected<Located, std::string> locate(const fs::path& dir, std::string_view name,
                                           std::initializer_list<OutputKind> allowed,
                                           Lookup lookup = Lookup::MayWait) {
  const auto parsed = parse_output_name(name);
  if (!parsed || std::find(allowed.begin(), allowed.end(), parsed->kind) == allowed.end())
    return std::unexpected(std::string(kNotReadable));
  Fd folder = open_folder(dir, lookup);
  if (!folder) return std::unexpected(read_failure(errno));
  std::string_view file = name;
  fs::path path = dir;
  if (parsed->replay) {
    Fd replay = open_replay(folder.get(), lookup);
    if (!replay) return std::unexpected(std::string(kNotReadable));
    folder = std::move(replay);
    file.remove_prefix(kReplayPrefix.size());
    path /= "replay";
  }
  // Without waiting, the open below decides alone: with O_NOFOLLOW and the regular-file test it refuses what
  // this test refuses, and a refusal sends the caller to the usual lookup, which gives the reason.
  if (lookup == Lookup::CacheOnly) return Located{std::move(folder), std::string(file), {}};
  struct stat st;
  if (::fstatat(folder.get(), std::string(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(read_failure(errno));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(std::string(kNotReadable));
  path /= std::string(file);
  return Located{std::move(folder), std::string(file), std::move(path)};
}

// Opens the file itself so that an entry swapped for a link or a folder after the check is refused; a FIFO
// swapped in does not block the open.
std::expected<Fd, std::string> open_output(const fs::path& dir, std::string_view name,
                                           std::initializer_list<OutputKind> allowed,
                                           Lookup lookup = Lookup::MayWait) {
  auto located = locate(dir, name, allowed, lookup);
  if (!located) return std::unexpected(located.error());
  Fd fd = open_at(lookup, located->folder.get(), located->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(std::string(kNotReadable));
    return std::unexpected(read_failure(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotReadable));
  return fd;
}

// Reads up to `size` bytes at `offset`, retrying interrupted reads; fewer at the end of the file.
std::expected<std::size_t, int> read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::string, std::string> read_whole(Fd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failure(errno));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  auto n = read_at(fd.get(), bytes.data(), bytes.size(), 0);
  if (!n) return std::unexpected(read_failure(n.error()));
  bytes.resize(*n);
  // The recorder may have appended since the size was taken.
  char more[65536];
  for (;;) {
    auto m = read_at(fd.get(), more, sizeof more, bytes.size());
    if (!m) return std::unexpected(read_failure(m.error()));
    if (*m == 0) break;
    bytes.append(more, *m);
  }
  return bytes;
}

struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

Instant plus(Instant t, std::int64_t seconds, std::int64_t nanos) {
  const std::int64_t total = static_cast<std::int64_t>(t.nanos) + nanos;  // |nanos| < 10^10
  const std::int64_t carry = total >= 0 ? total / 1'000'000'000 : -((-total + 999'999'999) / 1'000'000'000);
  return {t.seconds + seconds + carry, static_cast<std::uint32_t>(total - carry * 1'000'000'000)};
}

struct CallEvent {
  Instant at;
  std::string train_no;
};

bool is_call_kind(std::string_view kind) { return kind == "call" || kind == "call_radio" || kind == "call_setup"; }

// One line of an events file: the call message with a train number it holds, if any.
std::optional<CallEvent> call_event(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A call kind is spelled out, or escaped with a backslash: other lines need no parse.
  if (line.find("call") == std::string_view::npos && line.find('\\') == std::string_view::npos) return std::nullopt;
  const std::string lossy = json::valid_utf8(line) ? std::string() : utf8_lossy(line);
  const auto value = json::parse(lossy.empty() ? line : std::string_view(lossy));
  if (!value || !value->is_object()) return std::nullopt;
  const json::Object& o = value->as_object();
  const json::Value* kind = o.find("kind");
  if (!kind || !kind->is_string() || !is_call_kind(kind->as_string())) return std::nullopt;
  const json::Value* detail = o.find("detail");
  if (!detail || !detail->is_object()) return std::nullopt;
  const json::Value* train = detail->as_object().find("train_no");
  if (!train || !train->is_string()) return std::nullopt;
  const json::Value* ts = o.find("ts");
  if (!ts || !ts->is_string()) return std::nullopt;
  const auto when = parse_rfc3339(ts->as_string());
  if (!when) return std::nullopt;
  return CallEvent{{when->seconds, when->nanoseconds}, train->as_string()};
}

// The call messages with a train number of one events file, in file order. Read in pieces, so that a day's file
// of any size costs a piece and a line of memory; a line longer than any message (no line break for megabytes)
// is skipped unread.
std::vector<CallEvent> call_events(const fs::path& dir, const std::string& events_name) {
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kLongestLine = 1 << 20;
  std::vector<CallEvent> out;
  auto fd = open_output(dir, events_name, {OutputKind::events});
  if (!fd) return out;
  std::vector<char> piece(kPiece);
  std::string line;
  bool skipping = false;  // inside a line that grew past the longest
  for (std::uint64_t offset = 0;;) {
    auto n = read_at(fd->get(), piece.data(), piece.size(), offset);
    if (!n) return out;
    offset += *n;
    std::string_view rest(piece.data(), *n);
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      if (!skipping && line.size() + part.size() <= kLongestLine) line.append(part);
      else skipping = true, line.clear();
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (!skipping)
        if (auto event = call_event(line)) out.push_back(std::move(*event));
      line.clear();
      skipping = false;
    }
    if (*n < piece.size()) break;
  }
  // The last line, without a line break, counts as a line too.
  if (!skipping && !line.empty())
    if (auto event = call_event(line)) out.push_back(std::move(*event));
  return out;
}

// YYYY-MM-DD naming a real date.
std::optional<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> calendar_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  if (!all_digits(day.substr(0, 4)) || !all_digits(day.substr(5, 2)) || !all_digits(day.substr(8, 2)))
    return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + static_cast<std::uint32_t>(day[at + k] - '0');
    return v;
  };
  const std::int64_t y = num(0, 4);
  const std::uint32_t m = num(5, 2), d = num(8, 2);
  if (!is_calendar_date(y, m, d)) return std::nullopt;
  return std::tuple{y, m, d};
}

TimeZone system_zone_or_utc() {
  return platform::system_utc_offset(platform::wall_clock_now().seconds) ? TimeZone::system() : TimeZone::utc();
}

}  // namespace

std::optional<ParsedName> parse_output_name(std::string_view name) {
  ParsedName p;
  if (name.size() >= kReplayPrefix.size() && name.substr(0, kReplayPrefix.size()) == kReplayPrefix) {
    p.replay = true;
    name.remove_prefix(kReplayPrefix.size());
  }
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return std::nullopt;
  if (name.size() < 12) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!is_digit(name[i])) return std::nullopt;
  if (name[4] != '-' || name[7] != '-' || name[10] != '_') return std::nullopt;
  p.business_day = std::string(name.substr(0, 10));
  const std::string_view r = name.substr(11);
  if (r.size() >= 13) {
    for (const auto& [tail, kind] : {std::pair{std::string_view(".frames.jsonl"), OutputKind::frames},
                                     std::pair{std::string_view(".events.jsonl"), OutputKind::events}}) {
      if (!ends_with(r, tail)) continue;
      const std::string_view channel = r.substr(0, r.size() - tail.size());
      if (channel.empty()) return std::nullopt;
      p.kind = kind;
      p.channel = std::string(channel);
      return p;
    }
  } else {
    if (r == "stats.jsonl") {
      p.kind = OutputKind::stats;
      return p;
    }
    if (r.size() < 4) return std::nullopt;
  }
  if (!ends_with(r, ".wav")) return std::nullopt;
  const std::string_view m = r.substr(0, r.size() - 4);
  constexpr std::string_view kVoice = "_voice_";
  const std::size_t at = m.find(kVoice);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view a = m.substr(at + kVoice.size());
  const std::size_t cut = a.find('_');
  const std::string_view t = a.substr(0, cut);
  if (t.size() != 6 || !all_digits(t)) return std::nullopt;
  if (cut != std::string_view::npos && !all_digits(a.substr(cut + 1))) return std::nullopt;
  p.kind = OutputKind::wav;
  p.channel = std::string(m.substr(0, at));
  p.time = std::string(t);
  return p;
}

std::vector<OutputFile> scan_output_dir(const fs::path& dir) {
  std::vector<OutputFile> out;
  Fd folder = open_folder(dir);
  if (!folder) return out;
  Fd replay = open_replay(folder.get());
  collect_fd(std::move(folder), "", out);
  if (replay) collect_fd(std::move(replay), kReplayPrefix, out);
  std::stable_sort(out.begin(), out.end(), [](const OutputFile& a, const OutputFile& b) { return a.name < b.name; });
  return out;
}

fs::path output_dir(AppState& state) { return ops::load_config(state).output.dir; }

std::vector<OutputFile> list_output_files(AppState& state) { return scan_output_dir(output_dir(state)); }

std::expected<fs::path, std::string> resolve_output_file(const fs::path& dir, std::string_view name,
                                                         std::initializer_list<OutputKind> allowed) {
  auto located = locate(dir, name, allowed);
  if (!located) return std::unexpected(located.error());
  return std::move(located->path);
}

std::expected<JsonlChunk, std::string> read_jsonl_in(const fs::path& dir, std::string_view name,
                                                    std::uint64_t offset, std::uint64_t limit) {
  auto fd = open_output(dir, name, {OutputKind::frames, OutputKind::events, OutputKind::stats});
  if (!fd) return std::unexpected(fd.error());
  const std::uint64_t effective = std::clamp<std::uint64_t>(limit, 1, kMaxJsonlRead);
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(read_failure(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  JsonlChunk chunk;
  if (offset >= length) return chunk;
  // Lines written after the size was taken wait for the next read. The bytes go through one reused block
  // straight into the lines, so a page costs no buffer of its own size.
  const std::uint64_t want = std::min(effective, length - offset);
  constexpr std::size_t kBlock = 1 << 20;
  thread_local const std::unique_ptr<char[]> block(new char[kBlock]);
  std::string partial;  // the line the block ended in
  std::uint64_t n = 0;  // bytes read
  std::uint64_t k = 0;  // bytes up to and including the last line feed
  const auto add_line = [&](std::string_view line) {
    chunk.lines.push_back(json::valid_utf8(line) ? std::string(line) : utf8_lossy(line));
  };
  while (n < want) {
    auto got = read_at(fd->get(), block.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, want - n)),
                       offset + n);
    if (!got) return std::unexpected(read_failure(got.error()));
    if (*got == 0) break;
    const std::string_view bytes(block.get(), *got);
    std::size_t start = 0;
    for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (partial.empty()) {
        add_line(bytes.substr(start, nl - start));
      } else {
        partial.append(bytes.substr(start, nl - start));
        add_line(partial);
        partial.clear();
      }
      k = n + nl + 1;
    }
    partial.append(bytes.substr(start));
    n += *got;
  }
  if (k == 0 && offset + n < length)
    return std::unexpected(fmt::format("1 行が長すぎて読めません（上限 {} バイト）", effective));
  if (k < n || offset + n < length) chunk.next_offset = offset + k;
  return chunk;
}

std::expected<JsonlChunk, std::string> read_jsonl(AppState& state, std::string_view name, std::uint64_t offset,
                                                 std::uint64_t limit) {
  return read_jsonl_in(output_dir(state), name, offset, limit);
}

std::expected<std::string, std::string> read_wav_in(const fs::path& dir, std::string_view name) {
  auto fd = open_output(dir, name, {OutputKind::wav});
  if (!fd) return std::unexpected(fd.error());
  return read_whole(std::move(*fd));
}

std::expected<std::string, std::string> read_wav(AppState& state, std::string_view name) {
  return read_wav_in(output_dir(state), name);
}

std::string read_failure(int errnum) { return fmt::format("ファイルを読めませんでした: {}", os_error_text(errnum)); }

namespace {
std::expected<OpenedFile, std::string> open_wav_by(const fs::path& dir, std::string_view name, Lookup lookup) {
  auto fd = open_output(dir, name, {OutputKind::wav}, lookup);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(read_failure(errno));
  return OpenedFile{fd->release(), static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

std::expected<OpenedFile, std::string> open_wav_in(const fs::path& dir, std::string_view name) {
  return open_wav_by(dir, name, Lookup::MayWait);
}

std::expected<OpenedFile, std::string> open_wav(AppState& state, std::string_view name) {
  return open_wav_in(output_dir(state), name);
}

namespace {
// The caches-only opening from the output folder held open: the same checks as open_wav_by with
// Lookup::CacheOnly, without looking the folder up.
std::optional<OpenedFile> open_wav_in_open_folder(int output_fd, std::string_view name) {
  const auto parsed = parse_output_name(name);
  if (!parsed || parsed->kind != OutputKind::wav) return std::nullopt;
  Fd replay;
  int folder = output_fd;
  if (parsed->replay) {
    replay = open_replay(output_fd, Lookup::CacheOnly);
    if (!replay) return std::nullopt;
    folder = replay.get();
    name.remove_prefix(kReplayPrefix.size());
  }
  // The grammar admits no NUL and no '/': a name of one path element. On the stack: no allocation per download.
  char file[NAME_MAX + 1];
  if (name.size() > NAME_MAX) return std::nullopt;
  std::memcpy(file, name.data(), name.size());
  file[name.size()] = '\0';
  Fd fd = open_at(Lookup::CacheOnly, folder, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenedFile{fd.release(), static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

std::optional<OpenedFile> open_wav_from_cache(AppState& state, std::string_view name) {
  // The folder held open while nothing on its way changed; otherwise its path from the cached reading.
  if (auto folder = state.config_cache().output_folder_from_cache(state.config_path()))
    return open_wav_in_open_folder(folder->fd, name);
  const auto dir = state.config_cache().output_dir_from_cache(state.config_path());
  if (!dir) return std::nullopt;
  auto opened = open_wav_by(*dir, name, Lookup::CacheOnly);
  if (!opened) return std::nullopt;
  return *opened;
}

std::vector<CallRecord> build_call_list(const fs::path& dir, std::string_view business_day, bool replay,
                                        std::uint8_t day_boundary_hour, TimeZone zone) {
  std::vector<CallRecord> out;
  const auto day = calendar_day(business_day);
  if (!day) return out;
  const auto [year, month, mday] = *day;
  struct Entry {
    CallRecord record;
    Instant start;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::vector<CallEvent>> events_by_channel;
  for (const OutputFile& f : scan_output_dir(dir)) {
    if (f.kind != OutputKind::wav || f.replay != replay || f.business_day != business_day) continue;
    const auto parsed = parse_output_name(f.name);
    if (!parsed || !parsed->time || !parsed->channel) continue;
    const std::string& hms = *parsed->time;
    const auto two = [&](std::size_t at) { return static_cast<std::uint32_t>((hms[at] - '0') * 10 + (hms[at + 1] - '0')); };
    const std::uint32_t hour = two(0), minute = two(2), second = two(4);
    if (hour > 23 || minute > 59 || second > 59) continue;
    // A business day runs from the boundary hour on its date to the boundary hour on the next.
    std::int64_t days = days_from_civil(year, month, mday);
    if (hour < day_boundary_hour) {
      if (year == 9999 && month == 12 && mday == 31) continue;
      ++days;
    }
    const ZonedTime noon_utc = ZonedTime::at(days * 86400 + 43200, 0, TimeZone::utc());
    const LocalDateTime date = noon_utc.local();
    const auto start = ZonedTime::from_local({date.year, date.month, date.day, hour, minute, second, 0}, zone);
    if (!start) continue;
    const std::uint64_t samples = f.size >= 44 ? (f.size - 44) / 2 : 0;
    const double duration = static_cast<double>(samples) / 8000.0;
    const Instant begin{start->seconds, start->nanoseconds};
    // One sample lasts exactly 125,000 ns.
    const Instant end = plus(begin, static_cast<std::int64_t>(samples / 8000),
                             static_cast<std::int64_t>(samples % 8000) * 125'000);

    auto [it, fresh] = events_by_channel.try_emplace(*parsed->channel);
    if (fresh) {
      const std::string events_name = std::string(replay ? kReplayPrefix : "") + std::string(business_day) + "_" +
                                      *parsed->channel + ".events.jsonl";
      it->second = call_events(dir, events_name);
    }
    CallRecord rec{f.name, *parsed->channel, start->text_seconds(), duration, {}};
    const Instant from = plus(begin, -10, 0), to = plus(end, 10, 0);
    for (const CallEvent& e : it->second) {
      if (e.at < from || e.at > to) continue;
      if (std::find(rec.train_nos.begin(), rec.train_nos.end(), e.train_no) == rec.train_nos.end())
        rec.train_nos.push_back(e.train_no);
    }
    entries.push_back({std::move(rec), begin});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.start != b.start) return a.start > b.start;
    return a.record.name > b.record.name;
  });
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.record));
  return out;
}

std::vector<CallRecord> list_calls(AppState& state, std::string_view business_day, bool replay) {
  const config::AppConfig config = ops::load_config(state);
  return build_call_list(config.output.dir, business_day, replay, config.output.day_boundary_hour,
                         system_zone_or_utc());
}

}  // namespace orvek::app::files
