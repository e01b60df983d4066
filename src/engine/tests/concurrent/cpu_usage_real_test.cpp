// The CPU sampler on its real thread, clock and CPU time: a stop during a sleep, and two busy threads measured
// against what the kernel reports in /proc/self/stat over the same time.

#include "engine/cpu_usage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvek::engine {
namespace {

using namespace std::chrono_literals;

// utime + stime of this process in seconds, fields 14 and 15 of /proc/self/stat (after the command in brackets).
double proc_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // fields[0] is field 3 (state): utime is field 14, stime 15.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

TEST(CpuSamplerThread, AStopDuringTheWaitEndsTheThreadWithin100msAndPublishesNothing) {
  EngineEventSender events(64);
  auto rx = events.subscribe();
  CpuSampler sampler = CpuSampler::start(events, 2);
  ASSERT_TRUE(sampler.has_thread());
  const auto before = std::chrono::steady_clock::now();
  sampler.stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 100ms);
  EXPECT_FALSE(rx.try_recv()) << "no event before the first 2 s, none at the stop";
}

TEST(CpuSamplerThread, TwoBusyThreadsForSixSecondsReadAsTheKernelCountsThem) {
  EngineEventSender events(64);
  auto rx = events.subscribe();
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!done.load(std::memory_order_relaxed)) x = x + 1;
    });
  const double cpu_before = proc_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  CpuSampler sampler = CpuSampler::start(events, 2);
  std::vector<float> figures;
  while (figures.size() < 3) {
    auto e = rx.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(e) << "no event within 30 s";
    if (const auto* p = std::get_if<ProcessStatsEvent>(e->get())) {
      figures.push_back(p->cpu_percent);
      EXPECT_EQ(p->cores, 2u);
    }
  }
  const double cpu_after = proc_cpu_seconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  done = true;
  for (std::thread& t : busy) t.join();
  sampler.stop();

  const double kernel = (cpu_after - cpu_before) / wall * 100.0;
  const double mean = (figures[0] + figures[1] + figures[2]) / 3.0;
  // On an idle machine both read about 200 (± 20); a shared, loaded one gives the threads less, and both see
  // the same share, so the bound is a tenth of what the kernel counted.
  EXPECT_NEAR(mean, kernel, std::max(2.0, kernel / 10.0))
      << "kernel " << kernel << ", sampler " << figures[0] << " " << figures[1] << " " << figures[2];
}

}  // namespace
}  // namespace orvek::engine
