// The CPU sampler on a clock the test drives: the sampler's body runs in the test's own thread, its sleeps move
// the clock, and a script decides the CPU time each reading sees and when the stop comes.

#include "engine/cpu_usage.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace orvek::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Sleeps advance the clock; `on_sleep` may move it further (a stall) or set the stop flag.
class ScriptClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(t_); }
  void sleep_for(nanoseconds d) override {
    longest_sleep = std::max(longest_sleep, d);
    if (on_sleep) on_sleep(*this, d);
    t_ += d;
  }
  void jump(nanoseconds d) { t_ += d; }
  nanoseconds elapsed() const { return t_; }

  std::function<void(ScriptClock&, nanoseconds)> on_sleep;
  nanoseconds longest_sleep{0};

 private:
  nanoseconds t_{0};
};

CpuTime cpu_at(double seconds) {
  const auto ns = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  return CpuTime{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

struct Tick {
  double at;  // seconds on the clock when the event was published
  float percent;
  std::uint32_t cores;
};

// Runs the sampler until the clock passes `until`; readings come from `cpu(call index, clock seconds)`.
struct SamplerRun {
  ScriptClock clock;
  std::function<std::optional<CpuTime>(int, double)> cpu;
  std::vector<double> readings;  // clock seconds of each reading
  std::vector<Tick> ticks;
  std::uint32_t cores = 4;

  void until(nanoseconds end) {
    SamplerStop stop;
    EngineEventSender events(1024);
    auto rx = events.subscribe();
    auto user_sleep = clock.on_sleep;
    clock.on_sleep = [&, user_sleep](ScriptClock& c, nanoseconds d) {
      drain(rx, c);
      if (user_sleep) user_sleep(c, d);
      if (c.elapsed() + d >= end) stop.set();
    };
    CpuSamplerSeams seams;
    seams.clock = &clock;
    seams.cpu_time = [&]() {
      const double s = std::chrono::duration<double>(clock.elapsed()).count();
      readings.push_back(s);
      return cpu(static_cast<int>(readings.size()) - 1, s);
    };
    sample_cpu_usage(stop, events, cores, seams);
    drain(rx, clock);
  }

 private:
  // Events are taken as they come, so each is stamped with the time it was published at.
  void drain(EngineEventSender::Receiver& rx, const ScriptClock& c) {
    while (auto e = rx.try_recv())
      if (const auto* p = std::get_if<ProcessStatsEvent>(e->get()))
        ticks.push_back({std::chrono::duration<double>(c.elapsed()).count(), p->cpu_percent, p->cores});
  }
};

std::vector<double> times(const std::vector<Tick>& ticks) {
  std::vector<double> out;
  for (const Tick& t : ticks) out.push_back(t.at);
  return out;
}
std::vector<float> percents(const std::vector<Tick>& ticks) {
  std::vector<float> out;
  for (const Tick& t : ticks) out.push_back(t.percent);
  return out;
}

TEST(CpuSampler, OneEventEveryTwoSecondsOnAGridFromTheStartInSlicesOfAtMost100ms) {
  SamplerRun run;
  run.cpu = [](int, double s) { return cpu_at(1.5 * s); };  // one and a half processors busy
  run.until(9s);
  EXPECT_EQ(times(run.ticks), (std::vector<double>{2, 4, 6, 8}));
  for (const Tick& t : run.ticks) {
    EXPECT_FLOAT_EQ(t.percent, 150.0f);
    EXPECT_EQ(t.cores, 4u);
  }
  EXPECT_EQ(run.readings, (std::vector<double>{0, 2, 4, 6, 8})) << "a baseline at the start, then one per tick";
  EXPECT_EQ(run.clock.longest_sleep, 100ms);
}

TEST(CpuSampler, ACpuTimeThatGoesBackReadsZeroAndTheNextTickCountsFromIt) {
  SamplerRun run;
  const double cpu[] = {1.0, 2.0, 1.5, 2.5};
  run.cpu = [&](int i, double) { return cpu_at(cpu[i]); };
  run.until(7s);
  EXPECT_EQ(percents(run.ticks), (std::vector<float>{50.0f, 0.0f, 50.0f}));
}

TEST(CpuSampler, AFailedReadingSkipsItsTickAndTheNextWhichOnlyTakesABaseline) {
  SamplerRun run;
  run.cpu = [](int i, double s) -> std::optional<CpuTime> {
    if (i == 2) return std::nullopt;  // the reading at 4 s
    return cpu_at(0.25 * s);
  };
  run.until(11s);
  EXPECT_EQ(times(run.ticks), (std::vector<double>{2, 8, 10}));
  for (const Tick& t : run.ticks) EXPECT_FLOAT_EQ(t.percent, 25.0f);

  SamplerRun unreadable_start;  // the same when the very first reading fails
  unreadable_start.cpu = [](int i, double s) -> std::optional<CpuTime> {
    if (i == 0) return std::nullopt;
    return cpu_at(0.25 * s);
  };
  unreadable_start.until(7s);
  EXPECT_EQ(times(unreadable_start.ticks), (std::vector<double>{4, 6}));
}

TEST(CpuSampler, AStallIsCoveredByOneEventAndTheGridGoesOnAfterIt) {
  // Regression: after a stall every missed tick came at once, each over a few microseconds of wall time, and
  // published absurd figures. Now the wake-up's event covers the whole stall and the next tick is the grid's
  // next point after it.
  SamplerRun run;
  run.cpu = [](int, double s) { return cpu_at(0.5 * s); };
  bool stalled = false;
  run.clock.on_sleep = [&](ScriptClock& c, nanoseconds) {
    if (!stalled && c.elapsed() >= 1s) {
      stalled = true;
      c.jump(7s);  // the process was not scheduled from about 1 s to 8.1 s
    }
  };
  run.until(13s);
  ASSERT_EQ(run.ticks.size(), 3u);
  EXPECT_NEAR(run.ticks[0].at, 8.1, 1e-9);
  EXPECT_EQ(run.ticks[1].at, 10.0);
  EXPECT_EQ(run.ticks[2].at, 12.0);
  for (const Tick& t : run.ticks) EXPECT_NEAR(t.percent, 50.0f, 1e-3);
}

TEST(CpuSampler, NoProcessorsReportedCountsAsOne) {
  EXPECT_EQ(cores_from_report(0), 1u);
  EXPECT_EQ(cores_from_report(-1), 1u);
  EXPECT_EQ(cores_from_report(1), 1u);
  EXPECT_EQ(cores_from_report(96), 96u);
  EXPECT_GE(logical_cores(), 1u);

  SamplerRun run;
  run.cores = 0;
  run.cpu = [](int, double) { return cpu_at(0); };
  run.until(3s);
  ASSERT_EQ(run.ticks.size(), 1u);
  EXPECT_EQ(run.ticks[0].cores, 1u);
  EXPECT_EQ(run.ticks[0].percent, 0.0f);
}

TEST(CpuSampler, AStopSeenDuringTheWaitEndsWithoutALastEvent) {
  SamplerRun run;
  run.cpu = [](int, double s) { return cpu_at(s); };
  run.until(3500ms);
  EXPECT_EQ(times(run.ticks), (std::vector<double>{2})) << "the stop at 3.5 s publishes nothing of its own";
}

TEST(CpuSampler, AThreadThatCannotStartLeavesAHandleWithoutOne) {
  CpuSamplerSeams seams;
  seams.spawn = [](std::string_view, std::move_only_function<void()>) -> std::expected<Joinable, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  EngineEventSender events(8);
  CpuSampler sampler = CpuSampler::start(events, 2, seams);
  EXPECT_FALSE(sampler.has_thread());
  sampler.stop();  // nothing to wait for
}

}  // namespace
}  // namespace orvek::engine
