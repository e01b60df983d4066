#pragma once
// The process's CPU load, published every two seconds as "process_stats": the process's CPU time over the wall
// time in percent, summed over all processors (two busy processors read 200), with the number of logical
// processors so that a reader can turn it into a share of the machine. One thread, "cpu-usage", for the whole
// life of the application.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/thread.h"
#include "engine/events.h"
#include "engine/platform/process_cpu.h"

namespace orvek::engine {

inline constexpr std::string_view kCpuUsageThread = "cpu-usage";
inline constexpr auto kCpuSamplePeriod = std::chrono::seconds(2);
inline constexpr auto kCpuSleepSlice = std::chrono::milliseconds(100);

using CpuTime = platform::ProcessCpuTime;

// The reported number of logical processors, at least 1 (a system that cannot say, or says 0, counts as one).
std::uint32_t cores_from_report(long reported);
// The system's logical processors, at least 1.
std::uint32_t logical_cores();

// The sampler's stop flag, with a wake-up so that a stop cuts the sleep slice in progress short.
class SamplerStop {
 public:
  void set();
  bool is_set() const { return flag_.load(std::memory_order_acquire); }
  // Sleeps `d` or until the flag is set.
  void wait_for(std::chrono::nanoseconds d);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
};

// What the sampler reaches of the system; tests put a clock they drive and a scripted CPU time in.
struct CpuSamplerSeams {
  MonotonicClock* clock = nullptr;                     // empty: the steady clock, sleeps cut short by a stop
  std::function<std::optional<CpuTime>()> cpu_time;    // empty: the process's own
  std::function<std::expected<Joinable, std::string>(std::string_view, std::move_only_function<void()>)>
      spawn;                                           // empty: a real thread
};

// The thread's body: one event per 2-s tick of a grid counted from its start, each covering the time since the
// previous reading; returns once the stop flag is seen (within one sleep slice), without a last event. A failed
// reading skips its tick and the next (which only takes a new baseline); a CPU time lower than the last counts
// as 0 %. After a stall of more than a period the grid moves on to its next point after the wake-up, so one
// event covers the stall rather than a run of events over microseconds each.
void sample_cpu_usage(SamplerStop& stop, EngineEventSender events, std::uint32_t cores,
                      const CpuSamplerSeams& seams = {});

// The application's sampler: started once, stopped when dropped.
class CpuSampler {
 public:
  CpuSampler() = default;
  // Starts "cpu-usage"; a thread that cannot be started leaves the handle without one, silently: the program
  // runs on without CPU figures.
  static CpuSampler start(EngineEventSender events, std::uint32_t cores, CpuSamplerSeams seams = {});
  CpuSampler(CpuSampler&&) noexcept = default;
  CpuSampler& operator=(CpuSampler&& other) noexcept;
  ~CpuSampler() { stop(); }

  // Sets the stop flag and waits for the thread, discarding a panic of it.
  void stop();
  bool has_thread() const { return thread_.has_value(); }

 private:
  std::shared_ptr<SamplerStop> stop_;
  std::optional<Joinable> thread_;
};

}  // namespace orvek::engine
