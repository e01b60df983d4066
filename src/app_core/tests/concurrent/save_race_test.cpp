// Saves from several threads at once: each succeeds on its own temporary file, and the file ends up whole,
// holding exactly one of the saved configurations.

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app_core/ops.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"

namespace orvek::app {
namespace {

using config::AppConfig;

TEST(ConfigWrites, EightThreadsSavingAtOnceLeaveOneInput) {
  testing::TempFolder dir;
  AppState state(dir / "config.json", config::PresetList{});
  auto receiver = state.subscribe_events();

  constexpr int kThreads = 8;
  constexpr int kSavesEach = 4;
  std::vector<AppConfig> inputs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    inputs[t].output.dir = "/captures/" + std::string(static_cast<std::size_t>(1 + 500 * t), 'a' + t);
    inputs[t].output.day_boundary_hour = static_cast<std::uint8_t>(t);
  }
  std::vector<int> failures(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kSavesEach; ++i) {
        if (!ops::save_config(state, inputs[t])) ++failures[t];
        // Loads run between the writes and always see a whole file.
        if (ops::load_config(state).output.dir.empty()) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // One "config_changed" per save: all fit in the channel's slots.
  std::size_t events = 0;
  for (auto e = receiver.try_recv(); e; e = receiver.try_recv()) events += **e == AppEvent::ConfigChanged;
  EXPECT_EQ(events, std::size_t{kThreads * kSavesEach});
  const AppConfig left = load_config_file(state.config_path(), PresetSlot(config::PresetList{}));
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), left), inputs.end());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.json"}) << "no temporary file is left";
}

}  // namespace
}  // namespace orvek::app
