/*
 * Names the driver's log levels and maps them to and from the levels of the program's logging
 * facade.
 */
#include "rtlsdr_driver/log.h"

namespace orvek::rtlsdr {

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

orvek::log::Level facade_level(LogLevel level) {
  using L = orvek::log::Level;
  switch (level) {
    case LogLevel::trace: return L::Trace;
    case LogLevel::debug: return L::Debug;
    case LogLevel::info: return L::Info;
    case LogLevel::warn: return L::Warn;
    case LogLevel::error: return L::Error;
  }
  // Reached only by a value outside the five enumerators, which then counts as Info.
  return L::Info;
}

LogLevel driver_level(orvek::log::Level level) {
  using L = orvek::log::Level;
  switch (level) {
    case L::Trace: return LogLevel::trace;
    case L::Debug: return LogLevel::debug;
    case L::Info: return LogLevel::info;
    case L::Warn: return LogLevel::warn;
    // The driver has no Off, so Off becomes error and does not survive a round trip.
    case L::Error:
    case L::Off: return LogLevel::error;
  }
  return LogLevel::error;
}

}  // namespace orvek::rtlsdr
