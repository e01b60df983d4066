// Building the application state from a data folder and the shipped presets, its event channel and the
// constellation lease as the front end renews it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_core/tests/app_fixture.h"
#include "base/log.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::TempFolder;

// Nothing is saved or applied here, so the check that the data folder is absent covers creation on
// its own: the paths are composed and the shipped presets read without the folder being made.
TEST(AppStateCreate, PathsComeFromTheDataFolderAndNothingIsCreated) {
  TempFolder dir;
  auto state = AppState::create(dir / "data", testing::shipped_presets());
  EXPECT_EQ(state->config_path(), dir / "data" / "config.json");
  EXPECT_EQ(state->user_presets_dir(), dir / "data" / "presets");
  EXPECT_EQ(state->builtin_presets_dir(), testing::shipped_presets());
  EXPECT_FALSE(fs::exists(dir / "data"));
  const PresetSlot presets = ops::get_presets(*state);
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->presets.size(), 1u);
  EXPECT_EQ(presets->presets[0].id, "sample-plan");
  // A new engine has no receiver entries until a configuration is applied or a receiver is put in
  // by hand.
  EXPECT_TRUE(ops::states(*state).empty());
}

TEST(AppStateCreate, AFailedPresetLoadIsKeptAsTheTextAndTheEngineGetsNoPresets) {
  testing::install_tables();
  TempFolder dir;
  // A good preset beside a broken one: the whole shipped folder fails, the good one included.
  fs::create_directories(dir / "shipped");
  fs::copy_file(testing::shipped_presets() / "sample-plan.toml", dir / "shipped" / "sample-plan.toml");
  testing::put(dir / "shipped" / "broken.toml", "format = ");
  // The same two folders are loaded directly to get the error text, so the test does not pin the
  // parser's wording. This happens before the log sink exists, so nothing from this load can count
  // among the lines checked below.
  const auto expected = config::load_presets(dir / "shipped", dir / "data" / "presets");
  ASSERT_FALSE(expected);

  log::RingSink logs;
  auto state = AppState::create(dir / "data", dir / "shipped");
  // Equal only when the slot holds an error with this very text; a slot with a list, even an empty
  // one, would differ.
  EXPECT_EQ(ops::get_presets(*state), PresetSlot(std::unexpected(expected.error())));
  EXPECT_EQ(logs.texts(kStateLogTarget), std::vector<std::string>{"プリセットの読み込みに失敗: " + expected.error()});

  // The engine cannot start a receiver on the good preset either.
  config::RadioConfig radio = testing::cu8_radio("r1", dir / "rec.cu8");
  // The recording has to exist, otherwise a missing file could be what stops the receiver instead
  // of the missing preset.
  testing::write_cu8(dir / "rec.cu8", 4096);
  // Putting the receiver in directly skips the check of a whole configuration, which would refuse
  // an unknown preset before any session was tried.
  state->engine()->with([&](engine::Engine& e, EngineCalls&) {
    e.put_radio(radio);
    e.start_session("r1");
  });
  const auto states = ops::states(*state);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, engine::RadioState{engine::RadioState::Error{"プリセットが見つからない"}});
}

TEST(AppStateCreate, TheVoiceTuningFileOfTheDataFolderIsLoaded) {
  TempFolder dir;
  fs::create_directories(dir / "data");
  testing::put(dir / "data" / "voice_tuning.json",
               R"({"params": {"target_dbfs": -14.5}, "channel_gains": {"試験": 3.5}})");
  auto state = AppState::create(dir / "data", testing::shipped_presets());
  engine::VoiceTuningStore& store = *state->voice_tuning();
  // The store is shared with the engine, so its fields are read under its own lock.
  std::lock_guard lock(store.lock);
  EXPECT_EQ(store.file_path, dir / "data" / "voice_tuning.json");
  // -14.5 and 3.5 have exact float values, which is why plain equality works after the JSON
  // numbers are narrowed.
  EXPECT_EQ(store.params.target_dbfs, -14.5f);
  EXPECT_EQ(store.channel_gains, (engine::ChannelGains{{"試験", 3.5f}}));
}

TEST(AppEvents, AReceiverSeesOnlyWhatFollowsItAndLosesTheOldestWhenBehind) {
  AppState state("/nonexistent/config.json", config::PresetList{});
  state.send_event(AppEvent::PresetsChanged);  // nobody listens: dropped
  auto idle = state.subscribe_events();
  // 65 events go to a channel that keeps 64 for a slow receiver. Only the first is a
  // PresetsChanged, so the kind of the survivors shows which end was dropped.
  for (int i = 0; i < 65; ++i) state.send_event(i == 0 ? AppEvent::PresetsChanged : AppEvent::ConfigChanged);

  // Falling behind is reported once, as an error carrying the count of lost events; the reads
  // after it continue with the oldest event still kept.
  auto first = idle.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().error, BroadcastError::Lagged);
  EXPECT_EQ(first.error().missed, 1u) << "the one PresetsChanged of the 65 is the one lost";
  int config_changed = 0;
  for (auto e = idle.try_recv(); e; e = idle.try_recv()) config_changed += **e == AppEvent::ConfigChanged;
  EXPECT_EQ(config_changed, 64) << "the 64 ConfigChanged after it are kept";

  // Subscribed after all the events above, so the one sent next is the only one it may read.
  auto late = state.subscribe_events();
  state.send_event(AppEvent::PresetsChanged);

  auto only = late.try_recv();
  ASSERT_TRUE(only);
  EXPECT_EQ(**only, AppEvent::PresetsChanged);
  EXPECT_FALSE(late.try_recv());
  EXPECT_EQ(to_string(AppEvent::ConfigChanged), "config_changed");
  EXPECT_EQ(to_string(AppEvent::PresetsChanged), "presets_changed");
}

// The clock is declared before the state because the state's initialiser takes its address, and
// members are destroyed in reverse order, so the clock also outlives its user.
struct Lease : ::testing::Test {
  FakeMonotonicClock clock;
  std::shared_ptr<AppState> state = [this] {
    AppSeams seams;
    seams.watch_clock = &clock;
    TempFolder dir;
    return AppState::create(dir / "data", testing::shipped_presets(), std::move(seams));
  }();
  engine::ConstellationWatch& watch() { return *state->constellation_watch(); }
  bool measuring() { return watch().fresh(clock.now()); }
};

// The stamp is the whole milliseconds since the epoch plus one: 500 µs gives 0 + 1 = 1. That keeps
// 0 free to mean "never renewed".
TEST_F(Lease, ARenewalWithinTheFirstMillisecondStoresOneAndSwitchesMeasuringOn) {
  EXPECT_EQ(watch().last_watch_ms(), 0u);
  EXPECT_FALSE(measuring()) << "never renewed";
  clock.advance(500us);
  ops::watch_constellation(*state);
  EXPECT_EQ(watch().last_watch_ms(), 1u);
  EXPECT_TRUE(measuring());
}

// Renewed at 2 ms, the lease still holds at 10,001 ms and has ended at 10,002 ms, exactly 10,000
// ms after the renewal.
TEST_F(Lease, TheLeaseHoldsFor9999MillisecondsAfterTheRenewal) {
  clock.advance(2ms);
  ops::watch_constellation(*state);
  ASSERT_EQ(watch().last_watch_ms(), 3u);
  clock.advance(9'999ms);
  EXPECT_TRUE(measuring());
  clock.advance(1ms);
  EXPECT_FALSE(measuring());
  ops::watch_constellation(*state);
  EXPECT_TRUE(measuring()) << "a renewal switches it on again";
}

// 5.2 ms and 5.6 ms both count as 5 whole milliseconds and store 6; 25.6 ms stores 26.
TEST_F(Lease, RenewalsWithinOneMillisecondStoreOneStampAndASmallerOneLoses) {
  clock.advance(5'200us);
  ops::watch_constellation(*state);
  clock.advance(400us);
  ops::watch_constellation(*state);
  EXPECT_EQ(watch().last_watch_ms(), 6u);
  clock.advance(20ms);
  ops::watch_constellation(*state);
  ASSERT_EQ(watch().last_watch_ms(), 26u);
  // A renewal that read the clock earlier but stores later.
  watch().renew(watch().epoch() + 3ms);
  // The late renewal carries 3 ms, so its stamp would be 4. The larger stamp stays, so threads
  // renewing out of order cannot shorten the lease.
  EXPECT_EQ(watch().last_watch_ms(), 26u);
}

}  // namespace
}  // namespace orvek::app
