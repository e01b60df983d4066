#pragma once
// The desktop program's log outputs: one line form for every output, and a log file of ours that rotates by size
// into dated files.
//
//   [2026-12-15][21:20:49][INFO][orvek_app] Orvek Receiver 1.1.0 を起動した（…）
//
// Times are local. The file "<base>.log" is rotated when it is opened already larger than the limit, or when a
// record would take it past the limit: its content moves to "<base>_YYYY-MM-DD_HH-MM-SS.log" (local time of the
// rotation) and a new file begins; of the dated files the newest `keep` stay, older ones are deleted.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace orvek::log {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" (spdlog's critical is written as ERROR).
std::string_view line_level_name(spdlog::level::level_enum level);

// Writes records in the line form above. The local date and time are worked out once per second of the
// records' times, so a formatter serves one sink (each sink has its own copy).
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(TimeZone zone = TimeZone::system()) : zone_(zone) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(zone_); }

 private:
  TimeZone zone_;
  std::int64_t cached_second_ = INT64_MIN;
  std::string stamp_;  // "[YYYY-MM-DD][HH:MM:SS]" of cached_second_
};

struct LogFileConfig {
  std::filesystem::path folder;            // created when missing
  std::string base_name = "orvek-receiver";  // the file is "<base_name>.log"
  std::uint64_t max_bytes = 5'242'880;
  std::size_t keep = 2;                    // dated files kept after a rotation (at least 1)
  bool flush_each_record = true;           // every line reaches the file at once (a crash loses nothing)
  TimeZone zone = TimeZone::system();      // of the lines and of the dated names
  // The time of a rotation at opening; empty: the system clock. A rotation at a write takes the record's time.
  std::function<std::chrono::system_clock::time_point()> now;

  std::expected<void, std::string> validate() const;
};

// The dated name of a rotation at `time`: "<base>_YYYY-MM-DD_HH-MM-SS.log".
std::string dated_log_name(std::string_view base_name, std::chrono::system_clock::time_point time, TimeZone zone);

class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (and, above the limit, first rotates) the file; the failure's text.
  static std::expected<std::shared_ptr<RotatingLogFile>, std::string> open(LogFileConfig config);
  ~RotatingLogFile() override;

  std::filesystem::path path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingLogFile(LogFileConfig config);
  // Moves the current file to its dated name, begins a new one and deletes the oldest dated files. A rename
  // that fails leaves the file growing (no record is lost) and is tried again after another limit's worth.
  void rotate(std::chrono::system_clock::time_point time);
  bool reopen(const char* mode);
  void prune(const std::filesystem::path& keep_this);

  LogFileConfig config_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t next_attempt_ = 0;  // size at which a failed rotation is tried again
  spdlog::memory_buf_t line_;
};

// Sends the records to exactly two outputs, in this order: standard output and the rotating file, both in the
// line form; the facade's console output is replaced. The failure's text when the file cannot be opened (the
// console is then left as it was).
std::expected<void, std::string> use_line_outputs(LogFileConfig config);

}  // namespace orvek::log
