/*
 * Writes records as bracketed lines to standard output and to a log file of limited size. For the
 * file, sink_it_ formats a record, lets rotate() run first if the line would pass the limit, then
 * appends it. rotate() renames the file, reopens the plain name and has prune() delete old dated
 * files, judging age by the stamp in the name and not by file times. size_ tracks the file's
 * length and next_attempt_ holds back retries; once the sink is in use, both change under
 * base_sink's mutex.
 */
#include "base/log_file.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_context.h"

namespace orvek::log {

namespace fs = std::filesystem;

namespace {

LocalDateTime local_of(std::int64_t second, TimeZone zone) { return ZonedTime::at(second, 0, zone).local(); }

// floor rounds down for times before 1970 too: half a second before the epoch gives -1, not 0.
std::int64_t unix_second(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Padding to four digits keeps stamps at the fixed width that dated_key expects, so comparing them
// as text gives time order.
std::string four_digit_year(std::int64_t year) { return fmt::format("{:04}", year); }

// "YYYY-MM-DD_HH-MM-SS", the stamp of a dated file.
std::string name_stamp(const LocalDateTime& t) {
  return fmt::format("{}-{:02}-{:02}_{:02}-{:02}-{:02}", four_digit_year(t.year), t.month, t.day, t.hour, t.minute,
                     t.second);
}

// Empty text is refused, so a dated name ending in a bare "_" is not taken for a numbered one.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The order key of a dated file of `base`: its stamp and the number a second rotation within the same second
// added ("_1", "_2" …; 0 without). Nothing for every other name.
std::optional<std::pair<std::string, std::uint64_t>> dated_key(std::string_view name, std::string_view base) {
  constexpr std::string_view kExt = ".log";
  constexpr std::size_t kStamp = 19;  // YYYY-MM-DD_HH-MM-SS
  if (!name.starts_with(base) || !name.ends_with(kExt)) return std::nullopt;
  // For base "app", "app_2026-12-15_21-20-49_2.log" leaves "_2026-12-15_21-20-49_2" here, which
  // becomes the stamp "2026-12-15_21-20-49" and the number 2.
  std::string_view rest = name.substr(base.size(), name.size() - base.size() - kExt.size());
  if (rest.size() < 1 + kStamp || rest[0] != '_') return std::nullopt;
  const std::string_view stamp = rest.substr(1, kStamp);
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    // Checks the form only: a digit wherever the shape has 'd', the same character elsewhere.
    // Month 99 would pass.
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
  }
  const std::string_view tail = rest.substr(1 + kStamp);
  std::uint64_t n = 0;
  if (!tail.empty()) {
    // Ten characters with the underscore means at most nine digits, so n cannot overflow.
    if (tail[0] != '_' || !all_digits(tail.substr(1)) || tail.size() > 10) return std::nullopt;
    for (char c : tail.substr(1)) n = n * 10 + std::uint64_t(c - '0');
  }
  return std::make_pair(std::string(stamp), n);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::string_view line_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
  }
  return "ERROR";
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::int64_t second = unix_second(msg.time);
  // cached_second_ starts at INT64_MIN, so the first record always builds the stamp; later ones in
  // the same second reuse it.
  if (second != cached_second_) {
    const LocalDateTime t = local_of(second, zone_);
    stamp_ = fmt::format("[{}-{:02}-{:02}][{:02}:{:02}:{:02}]", four_digit_year(t.year), t.month, t.day, t.hour,
                         t.minute, t.second);
    cached_second_ = second;
  }
  dest.append(stamp_.data(), stamp_.data() + stamp_.size());
  const std::string_view level = line_level_name(msg.level);
  dest.push_back('[');
  dest.append(level.data(), level.data() + level.size());
  dest.push_back(']');
  dest.push_back('[');
  dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
  dest.push_back(']');
  // Which of several alike writers it was, when the record says: "[window main]", "[web 127.0.0.1:50514]".
  if (const std::string_view context = record_context(); !context.empty()) {
    dest.push_back('[');
    dest.append(context.data(), context.data() + context.size());
    dest.push_back(']');
  }
  dest.push_back(' ');
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

std::expected<void, std::string> LogFileConfig::validate() const {
  if (folder.empty()) return std::unexpected(std::string("ログのフォルダが決まっていない"));
  // A slash would put the file in another directory than the one prune() searches.
  if (base_name.empty() || base_name.find('/') != std::string::npos)
    return std::unexpected(fmt::format("ログのファイル名として使えない: \"{}\"", base_name));
  if (max_bytes == 0) return std::unexpected(std::string("ログのファイルの上限が 0"));
  // prune() always keeps the file just rotated, so at least one dated file has to be allowed.
  if (keep == 0) return std::unexpected(std::string("残す古いログのファイルが 0"));
  return {};
}

std::string dated_log_name(std::string_view base_name, std::chrono::system_clock::time_point time, TimeZone zone) {
  return fmt::format("{}_{}.log", base_name, name_stamp(local_of(unix_second(time), zone)));
}

// path_ is built from config_, which is safe to read here because it is declared, and so
// initialised, first.
RotatingLogFile::RotatingLogFile(LogFileConfig config)
    : config_(std::move(config)), path_(config_.folder / (config_.base_name + ".log")) {
  set_formatter(std::make_unique<LineFormatter>(config_.zone));
}

RotatingLogFile::~RotatingLogFile() {
  if (file_) std::fclose(file_);
}

std::expected<std::shared_ptr<RotatingLogFile>, std::string> RotatingLogFile::open(LogFileConfig config) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(config.folder, ec);
  if (ec) return std::unexpected(fmt::format("ログのフォルダを作れない: {}: {}", config.folder.string(), ec.message()));
  std::shared_ptr<RotatingLogFile> sink(new RotatingLogFile(std::move(config)));
  const auto existing = fs::file_size(sink->path_, ec);
  // An error here usually means there is no file yet, and the code goes on to create one. A file
  // of exactly max_bytes is not rotated now, but the next record will do it.
  if (!ec && existing > sink->config_.max_bytes) {
    const auto now = sink->config_.now ? sink->config_.now() : std::chrono::system_clock::now();
    // rotate() opens the new file; a failed rename there leaves the old one open for appending.
    sink->size_ = existing;
    sink->rotate(now);
    if (!sink->file_)
      return std::unexpected(fmt::format("ログのファイルを開けない: {}: {}", sink->path_.string(), errno_text(errno)));
    return sink;
  }
  if (!sink->reopen("ab"))
    return std::unexpected(fmt::format("ログのファイルを開けない: {}: {}", sink->path_.string(), errno_text(errno)));
  sink->size_ = ec ? 0 : existing;
  return sink;
}

bool RotatingLogFile::reopen(const char* mode) {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path_.c_str(), mode);
  // The buffer has to be set before anything is read from or written to the stream.
  if (file_) std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  return file_ != nullptr;
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
  line_.clear();
  formatter_->format(msg, line_);
  // An empty file is never rotated, so a record longer than the limit still gets written whole.
  // With a limit of 100 and 90 bytes in the file, a line of 20 makes 110 and rotates first.
  // next_attempt_ is 0 unless the last rotation failed.
  if (size_ > 0 && size_ + line_.size() > config_.max_bytes && size_ + line_.size() > next_attempt_) rotate(msg.time);
  if (!file_) return;
  const std::size_t n = std::fwrite(line_.data(), 1, line_.size(), file_);
  size_ += n;
  if (config_.flush_each_record) std::fflush(file_);
}

void RotatingLogFile::flush_() {
  if (file_) std::fflush(file_);
}

void RotatingLogFile::rotate(std::chrono::system_clock::time_point time) {
  if (file_) {
    // Closing writes out the buffered lines, so the file is complete before it gets its dated
    // name.
    std::fclose(file_);
    file_ = nullptr;
  }
  // Two rotations within one second get "_1", "_2" … rather than overwrite each other.
  const std::string stem = dated_log_name(config_.base_name, time, config_.zone);
  fs::path dated = config_.folder / stem;
  std::error_code ec;
  // The check is needed because rename replaces an existing target. The 4 dropped from the stem is
  // the length of ".log", so the number lands before the extension.
  for (unsigned n = 1; fs::exists(dated, ec) && n < 1000; ++n)
    dated = config_.folder / fmt::format("{}_{}.log", stem.substr(0, stem.size() - 4), n);
  fs::rename(path_, dated, ec);
  if (ec) {
    // Goes to stderr and not through the log, because this sink's mutex may be held and a record
    // written here would come back to it.
    std::fprintf(stderr, "ログのファイルを %s に移せない: %s\n", dated.c_str(), ec.message().c_str());
    (void)reopen("ab");
    // A file deleted while open was begun again by that reopen: count from its real size.
    std::error_code size_ec;
    if (const auto now_size = fs::file_size(path_, size_ec); !size_ec) size_ = now_size;
    // With 90 bytes in the file and a limit of 100, the next try comes when a record would take it
    // past 190, not at each record.
    next_attempt_ = size_ + config_.max_bytes;
    return;
  }
  next_attempt_ = 0;
  size_ = 0;
  if (!reopen("wb")) std::fprintf(stderr, "ログのファイルを開けない: %s: %s\n", path_.c_str(), errno_text(errno).c_str());
  prune(dated);
}

void RotatingLogFile::prune(const fs::path& keep_this) {
  struct Dated {
    std::pair<std::string, std::uint64_t> key;
    fs::path path;
  };
  std::vector<Dated> dated;
  std::error_code ec;
  for (fs::directory_iterator it(config_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names without a key, among them the current "<base>.log" and unrelated files, are never
    // candidates for deletion.
    if (auto key = dated_key(name, config_.base_name)) dated.push_back({std::move(*key), it->path()});
  }
  // Newest first. The suffix is compared as a number, so "_10" counts as newer than "_9".
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) { return a.key > b.key; });
  // The file just rotated always stays, even when a clock set back gives it an older name than the others.
  std::size_t kept = 0;
  for (const Dated& d : dated) {
    if (d.path == keep_this) continue;
    // The 1 stands for keep_this, which the loop skips. With keep 2, one more file stays; with
    // keep 1, every other dated file goes.
    if (kept + 1 < config_.keep) {
      ++kept;
      continue;
    }
    // A failed removal is ignored; the file is considered again at the next rotation.
    fs::remove(d.path, ec);
  }
}

std::expected<void, std::string> use_line_outputs(LogFileConfig config) {
  // Copied now because config is moved into open() on the next line.
  const TimeZone zone = config.zone;
  auto file = RotatingLogFile::open(std::move(config));
  if (!file) return std::unexpected(file.error());
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(std::make_unique<LineFormatter>(zone));
  // Reached only once the file is open, so a failure above leaves the outputs untouched. The
  // facade's console is dropped so that lines do not appear on the console twice.
  set_console(Console::None);
  add_output(std::move(out));
  add_output(std::move(*file));
  return {};
}

}  // namespace orvek::log
