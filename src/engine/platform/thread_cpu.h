#pragma once
// What the decode thread's turn-taking reads of the operating system: the processor time of the calling thread,
// and the cores it may run on; and how a pass holds on to the core of its turn.

#include <sched.h>

#include <cstddef>
#include <vector>

namespace orvek::engine::platform {

// The calling thread's CPU time so far, in seconds (0 when the system cannot say).
double this_thread_cpu_seconds();

// The processors the calling thread may run on (its affinity, as `taskset` sets it); at least 1.
std::size_t cores_of_this_thread();

// The same processors by number, ascending; empty when the system cannot say.
std::vector<int> cpus_of_this_thread();

// While it lives, the calling thread runs on `cpu` only; then it gets back the processors it had. A processor
// the thread may not use, or a system that refuses, leaves the thread as it was.
class HoldOnCpu {
 public:
  explicit HoldOnCpu(int cpu);
  ~HoldOnCpu();
  HoldOnCpu(const HoldOnCpu&) = delete;
  HoldOnCpu& operator=(const HoldOnCpu&) = delete;

  bool held() const { return held_; }

 private:
  cpu_set_t before_{};
  bool held_ = false;
};

}  // namespace orvek::engine::platform
