// Test runs keep the driver's log off the console; tests that look at it capture it.
#include "rtlsdr_driver/log.h"

namespace {
const bool quiet = (orvek::rtlsdr::set_log_sink([](orvek::rtlsdr::LogLevel, std::string_view, std::string_view) {}),
                    true);
}  // namespace
