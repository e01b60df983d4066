// The application state's CPU sampler: from the state's construction on, every subscriber of the engine events
// hears "process_stats"; dropping the state stops it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_core/app_state.h"
#include "engine/cpu_usage.h"

namespace orvek::app {
namespace {

using namespace std::chrono_literals;

// Each sleep passes a millisecond of real time and the whole slice on this clock, so the 2-s ticks come about
// every 20 ms.
class QuickClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(1ms);
    ns_.fetch_add(d.count());
  }
  double seconds() const { return static_cast<double>(ns_.load()) / 1e9; }

 private:
  std::atomic<std::int64_t> ns_{0};
};

TEST(AppStateCpuSampler, SubscribersOfTheEngineEventsHearTheProcessLoadUntilTheStateIsDropped) {
  QuickClock clock;
  AppStateParts parts;
  parts.presets = config::PresetList{};
  parts.seams.cpu.clock = &clock;
  parts.seams.cpu.cpu_time = [&clock] {
    const auto ns = static_cast<std::uint64_t>(clock.seconds() * 0.75 * 1e9);
    return engine::CpuTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  };
  auto state = std::make_shared<AppState>(std::move(parts));
  auto rx = state->engine()->with([&](engine::Engine&, EngineCalls&) { return state->engine()->subscribe_locked(); });
  std::optional<engine::ProcessStatsEvent> stats;
  while (!stats) {
    auto e = rx.recv_until(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(e || e.error().error == BroadcastError::Lagged) << "no process_stats within 20 s";
    if (!e) continue;
    if (const auto* p = std::get_if<engine::ProcessStatsEvent>(e->get())) stats = *p;
  }
  EXPECT_NEAR(stats->cpu_percent, 75.0f, 0.01f);
  EXPECT_EQ(stats->cores, engine::logical_cores());
  state.reset();  // joins the sampler; the clock it uses outlives it
}

}  // namespace
}  // namespace orvek::app
