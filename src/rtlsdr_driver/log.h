#pragma once
// Log records of the driver: a level, a target (the module path, e.g. "rtlsdr_driver::device") and a text.
// They go to spdlog unless a sink has been installed (tests capture them that way).

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvek::rtlsdr {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

std::string_view to_string(LogLevel level);

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;

// Installs a sink for every later record (an empty function restores spdlog); returns the previous one.
LogSink set_log_sink(LogSink sink);

void log_record(LogLevel level, std::string_view target, std::string_view text);

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

namespace target {
inline constexpr std::string_view driver = "rtlsdr_driver";
inline constexpr std::string_view device = "rtlsdr_driver::device";
inline constexpr std::string_view device_handle = "rtlsdr_driver::device::device_handle";
inline constexpr std::string_view rtlsdr = "rtlsdr_driver::rtlsdr";
inline constexpr std::string_view r82xx = "rtlsdr_driver::tuners::r82xx";
}  // namespace target

}  // namespace orvek::rtlsdr
