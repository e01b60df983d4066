#pragma once
// Log records of the driver: a level, a target (the module path, e.g. "rtlsdr_driver::device") and a text,
// written through the program's logging facade (base/log.h).

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace orvek::rtlsdr {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

std::string_view to_string(LogLevel level);
orvek::log::Level facade_level(LogLevel level);
LogLevel driver_level(orvek::log::Level level);

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  orvek::log::emit(facade_level(level), target, format, std::forward<Args>(args)...);
}

namespace target {
inline constexpr std::string_view driver = "rtlsdr_driver";
inline constexpr std::string_view device = "rtlsdr_driver::device";
inline constexpr std::string_view device_handle = "rtlsdr_driver::device::device_handle";
inline constexpr std::string_view rtlsdr = "rtlsdr_driver::rtlsdr";
inline constexpr std::string_view r82xx = "rtlsdr_driver::tuners::r82xx";
inline constexpr std::string_view async_read = "rtlsdr_driver::async_read";
}  // namespace target

}  // namespace orvek::rtlsdr
