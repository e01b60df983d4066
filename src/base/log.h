#pragma once
// The logging facade every component writes through: each record has a level and a target (the part of the
// program it comes from, e.g. "orvek_engine::worker"); spdlog carries the records to the outputs.
//
//   log::info("orvek_engine::worker", "{}: 受信を始めた", radio_id);
//
// Formatting happens only when the level admits the record. Tests capture records with a `log::RingSink`.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace orvek::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };
std::string_view to_string(Level level);

// Records below the level are dropped before they are formatted; Info at start.
void set_level(Level level);
Level level();
bool should_log(Level level);

// Hands one finished record to the outputs.
void write(Level level, std::string_view target, std::string_view text);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (should_log(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}

// Where records go on the console: standard error at start (command-line tools keep standard output for data).
enum class Console : std::uint8_t { None, Stdout, Stderr };
void set_console(Console console);
// Adds a log file that is rotated when it would grow past `max_bytes`, keeping `max_files` older files.
std::expected<void, std::string> add_rotating_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                   std::size_t max_files);

// An output of our own, after the console; records reach it once the level admits them.
void add_output(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_output(const std::shared_ptr<spdlog::sinks::sink>& sink);

struct Record {
  Level level;
  std::string target;
  std::string text;
  bool operator==(const Record&) const = default;
};

// Keeps the last `capacity` records written while it lives, whatever the console; for tests.
class RingSink {
 public:
  explicit RingSink(std::size_t capacity = 1024);
  ~RingSink();
  RingSink(const RingSink&) = delete;
  RingSink& operator=(const RingSink&) = delete;

  std::vector<Record> records() const;
  // The texts of the records of one target, oldest first.
  std::vector<std::string> texts(std::string_view target) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvek::log
