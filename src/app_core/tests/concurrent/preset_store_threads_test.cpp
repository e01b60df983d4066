// The preset store and the tuning preview from several threads at once: saves of one label never share an id,
// every "presets_changed" is heard after the list it announces, and previews, settings changes and learned gains
// go on side by side with at most four chains left.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_core/ops.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/build_paths.h"
#include "base/testing/scoped_home.h"
#include "app_core/tuning.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;

config::PresetBody line_body() {
  config::PresetBody b;
  b.label = "Line";
  b.center_hz = 335'000'000;
  b.tables = "orv-std";
  b.channels = {config::Channel{"d1", "下り", 335'012'500, config::Direction::Down, config::ChannelKind::Data,
                                std::nullopt, "東京"}};
  return b;
}

std::size_t user_presets(const PresetSlot& slot) {
  if (!slot) return 0;
  return static_cast<std::size_t>(std::count_if(slot->presets.begin(), slot->presets.end(), [](const config::Preset& p) {
    return p.origin == config::PresetOrigin::User;
  }));
}

TEST(PresetStoreThreads, SavesOfOneLabelGetDistinctIdsAndEachEventFollowsItsList) {
  testing::TempFolder dir;
  orvek::testing::ScopedHome home(dir.path());
  auto state = AppState::create(dir / "data", fs::path(build_paths::source_dir) / "data" / "presets");

  constexpr int kThreads = 4;
  constexpr int kSavesEach = 3;
  constexpr std::size_t kSaves = kThreads * kSavesEach;

  // A listener that reads the list on every event, as a window does.
  auto events = state->subscribe_events();
  std::vector<std::size_t> seen;
  std::thread listener([&] {
    while (seen.size() < kSaves) {
      // Bounded, so a save that failed ends the test instead of hanging it.
      auto e = events.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
      if (!e) break;
      seen.push_back(user_presets(ops::get_presets(*state)));
    }
  });

  std::vector<std::vector<std::string>> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t)
    savers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kSavesEach; ++i) {
        auto saved = state::save_preset(*state, std::nullopt, line_body());
        ids[t].push_back(saved ? saved->id : "failed");
      }
    });
  for (auto& s : savers) s.join();
  listener.join();

  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  std::set<std::string> expected = {"user-line"};
  for (std::size_t n = 2; n <= kSaves; ++n) expected.insert(fmt::format("user-line-{}", n));
  EXPECT_EQ(all, expected);
  for (const std::string& id : expected) EXPECT_TRUE(fs::is_regular_file(dir / "data" / "presets" / (id + ".toml")));

  // The k-th event was sent once k presets were on the list.
  ASSERT_EQ(seen.size(), kSaves);
  for (std::size_t k = 0; k < kSaves; ++k) EXPECT_GE(seen[k], k + 1) << k;
}

TEST(PreviewThreads, PreviewsSettingsAndLearnedGainsSideBySide) {
  testing::TempFolder dir;
  auto store = engine::load_voice_tuning(dir / "voice_tuning.json");
  AppStateParts parts;
  parts.config_path = dir / "config.json";
  parts.presets = config::PresetList{};
  parts.voice_tuning = store;
  AppState state(std::move(parts));

  constexpr int kThreads = 6;
  std::latch start(kThreads + 2);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 8; ++i) {
        PreviewRequest r;
        r.session = fmt::format("s{}", (t + i) % 7);
        r.channel = "ch";
        r.reset = i % 3 == 0;
        r.last = i % 2 == 1;
        r.pcm.assign(400, static_cast<std::int16_t>(1000 * (t + 1)));
        auto out = tuning::preview(state, std::move(r));
        if (!out || out->pcm.size() != (i % 2 == 1 ? 656u : 400u)) ++bad[t];
      }
    });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    audio_dsp::Params p;
    for (int i = 0; i < 8; ++i) {
      p.fixed_gain_db = static_cast<float>(i);
      (void)tuning::set_voice_tuning(*store, p);
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 8; ++i) {
      engine::record_channel_gain(*store, "ch", 6.0f);
      (void)tuning::clear_channel_gains(*store);
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
  state.with_preview_sessions([](PreviewSessions& s) {
    EXPECT_LE(s.order.size(), 4u);
    EXPECT_EQ(s.order.size(), s.chains.size());
  });
}

}  // namespace
}  // namespace orvek::app
