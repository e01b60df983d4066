/*
 * Samples the process's CPU load in a loop that sleeps in slices to the next point of a time grid,
 * reads the CPU time and sends its growth over the elapsed wall time. Clock, CPU reading and
 * thread creation can be replaced through the seams. The handle and the thread share the stop
 * flag; stopping sets it, which also wakes the default clock's sleep, then joins the thread.
 */
#include "engine/cpu_usage.h"

#include <utility>

namespace orvek::engine {

namespace {

using Clock = MonotonicClock;
using std::chrono::nanoseconds;

// The steady clock, whose sleeps a stop ends at once.
class StoppableClock final : public MonotonicClock {
 public:
  explicit StoppableClock(SamplerStop& stop) : stop_(stop) {}
  time_point now() const override { return real_monotonic_clock().now(); }
  void sleep_for(nanoseconds d) override { stop_.wait_for(d); }

 private:
  SamplerStop& stop_;
};

// b − a, or nothing when b is the smaller.
std::optional<nanoseconds> cpu_delta(const CpuTime& a, const CpuTime& b) {
  const auto total = [](const CpuTime& t) {
    // Signed 128 bits hold seconds times 10^9 without overflow and let a falling reading show as a
    // negative difference.
    return static_cast<__int128>(t.seconds) * 1'000'000'000 + static_cast<__int128>(t.nanoseconds);
  };
  const __int128 d = total(b) - total(a);
  if (d < 0) return std::nullopt;
  return nanoseconds(static_cast<std::int64_t>(d));
}

double seconds_of(nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

}  // namespace

std::uint32_t cores_from_report(long reported) {
  if (reported < 1) return 1;
  if (static_cast<unsigned long>(reported) > UINT32_MAX) return UINT32_MAX;
  return static_cast<std::uint32_t>(reported);
}

std::uint32_t logical_cores() { return cores_from_report(platform::reported_logical_processors()); }

void SamplerStop::set() {
  {
    // Under the mutex the flag cannot change between a waiter's test of it and its going to sleep,
    // where the notification would be lost.
    std::lock_guard lock(mutex_);
    flag_.store(true, std::memory_order_release);
  }
  woken_.notify_all();
}

void SamplerStop::wait_for(nanoseconds d) {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, d, [&] { return flag_.load(std::memory_order_acquire); });
}

void sample_cpu_usage(SamplerStop& stop, EngineEventSender events, std::uint32_t cores,
                      const CpuSamplerSeams& seams) {
  StoppableClock real(stop);
  Clock& clock = seams.clock ? *seams.clock : real;
  auto read_cpu = [&]() -> std::optional<CpuTime> {
    return seams.cpu_time ? seams.cpu_time() : platform::process_cpu_time();
  };
  cores = cores_from_report(cores);

  // 1.
  const Clock::time_point start = clock.now();
  Clock::time_point previous_at = start;
  std::optional<CpuTime> previous_cpu = read_cpu();
  Clock::time_point deadline = start + kCpuSamplePeriod;
  for (;;) {
    // 2.
    Clock::time_point woke;
    for (;;) {
      // Tested before the deadline, so a stop during the last slice returns without sending an
      // event.
      if (stop.is_set()) return;
      const Clock::time_point now = clock.now();
      if (now >= deadline) {
        woke = now;
        break;
      }
      clock.sleep_for(std::min<nanoseconds>(deadline - now, kCpuSleepSlice));
    }
    // 3. The grid is kept; a wake-up more than a period late moves on to the grid's next point after it.
    deadline += kCpuSamplePeriod;
    // With a deadline of 2 s and a wake-up at 9 s, the line above gives 4 s; (9 − 4) / 2 truncates
    // to 2, plus 1 makes 3 periods, so the next deadline is 10 s.
    if (deadline <= woke) deadline += kCpuSamplePeriod * ((woke - deadline) / kCpuSamplePeriod + 1);
    // 4.
    const std::optional<CpuTime> cpu = read_cpu();
    if (!cpu || !previous_cpu) {
      previous_cpu = cpu;
      previous_at = woke;
      continue;
    }
    // 5, 6.
    const std::optional<nanoseconds> used = cpu_delta(*previous_cpu, *cpu);
    previous_cpu = cpu;
    const nanoseconds wall = std::max(nanoseconds(0), nanoseconds(woke - previous_at));
    previous_at = woke;
    // 7, 8.
    if (wall.count() == 0) continue;
    // Not divided by the cores: 3 s of CPU time over 2 s of wall time gives 150.
    const double percent = (used ? seconds_of(*used) : 0.0) / seconds_of(wall) * 100.0;
    // 9. Without a subscriber the event is dropped.
    (void)events.send(EngineEvent(ProcessStatsEvent{static_cast<float>(percent), cores}));
  }
}

CpuSampler CpuSampler::start(EngineEventSender events, std::uint32_t cores, CpuSamplerSeams seams) {
  CpuSampler sampler;
  sampler.stop_ = std::make_shared<SamplerStop>();
  // The body owns a share of the stop flag and does not refer to the handle, which can thus be
  // moved while the thread runs.
  auto body = [stop = sampler.stop_, events = std::move(events), cores, seams]() mutable {
    sample_cpu_usage(*stop, std::move(events), cores, seams);
  };
  auto thread = seams.spawn ? seams.spawn(kCpuUsageThread, std::move(body))
                            : spawn_thread(kCpuUsageThread, std::move(body));
  if (thread) sampler.thread_.emplace(std::move(*thread));
  return sampler;
}

CpuSampler& CpuSampler::operator=(CpuSampler&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void CpuSampler::stop() {
  // The flag comes first, since the loop has no other normal way out and the join would wait on
  // it.
  if (stop_) stop_->set();
  if (thread_) {
    (void)thread_->join();
    thread_.reset();
  }
}

}  // namespace orvek::engine
