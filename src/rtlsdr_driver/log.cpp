#include "rtlsdr_driver/log.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace orvek::rtlsdr {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& installed_sink() {
  static LogSink sink;
  return sink;
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "?";
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(installed_sink(), std::move(sink));
}

void log_record(LogLevel level, std::string_view target, std::string_view text) {
  {
    std::lock_guard lock(sink_mutex());
    if (installed_sink()) {
      installed_sink()(level, target, text);
      return;
    }
  }
  spdlog::log(spdlog_level(level), "{}: {}", target, text);
}

}  // namespace orvek::rtlsdr
