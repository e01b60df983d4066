/*
 * Routes warnings to one process-wide sink, or to standard error while the sink is empty.
 */
#include "app_core/log.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace orvek::app {

namespace {
std::mutex sink_mutex;
WarningSink sink;  // guarded by sink_mutex
}  // namespace

WarningSink set_warning_sink(WarningSink s) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(sink, std::move(s));
}

void log_warning(std::string_view target, std::string_view text) {
  // Held while the sink runs, so a sink must not log warnings itself.
  std::lock_guard lock(sink_mutex);
  if (sink)
    sink(target, text);
  else
    fmt::print(stderr, "WARN {}: {}\n", target, text);
}

}  // namespace orvek::app
