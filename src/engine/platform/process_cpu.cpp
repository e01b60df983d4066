/*
 * Reads the process's CPU time and the online processor count straight from the system, keeping no
 * state between calls.
 */
#include "engine/platform/process_cpu.h"

#include <time.h>
#include <unistd.h>

namespace orvek::engine::platform {

std::optional<ProcessCpuTime> process_cpu_time() {
  timespec ts{};
  // Ranges are checked before the casts, since a negative value would become a large unsigned one.
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0 ||
      ts.tv_nsec >= 1'000'000'000)
    return std::nullopt;
  return ProcessCpuTime{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

long reported_logical_processors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace orvek::engine::platform
