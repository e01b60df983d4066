#pragma once
// What the CPU sampler reads of the operating system: the processor time the whole process has used (user and
// kernel time of all its threads) and how many logical processors the system reports.

#include <cstdint>
#include <optional>

namespace orvek::engine::platform {

struct ProcessCpuTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 .. 999,999,999
};

// The process's CPU time so far; nothing when the system cannot say.
std::optional<ProcessCpuTime> process_cpu_time();

// The logical processors the system reports as online; what it reports as is (0 or -1 when it cannot say).
long reported_logical_processors();

}  // namespace orvek::engine::platform
