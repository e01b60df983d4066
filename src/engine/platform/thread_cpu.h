#pragma once
// What the decode thread's turn-taking reads of the operating system: the processor time of the calling thread,
// and the cores it may run on.

#include <cstddef>

namespace orvek::engine::platform {

// The calling thread's CPU time so far, in seconds (0 when the system cannot say).
double this_thread_cpu_seconds();

// The processors the calling thread may run on (its affinity, as `taskset` sets it); at least 1.
std::size_t cores_of_this_thread();

}  // namespace orvek::engine::platform
