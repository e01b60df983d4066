// Application events reaching every window as shell events, on the real task runtime; the tests wait on emits and
// on the forwarder's end, never on time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_core/ops.h"
#include "app_core/tests/temp_folder.h"
#include "base/log.h"
#include "desktop/app_events.h"
#include "desktop/tests/fake_windows.h"

namespace orvek::desktop {
namespace {

using app::AppEvent;
using testing::FakeWindows;
using testing::Heard;

// Pushes AppEvents into a Broadcast and compares what forward_app_events raises in FakeWindows
// with the Heard values below. The first two tests own the broadcast themselves; the last one
// takes its receiver from a real AppState. A test waits for a number of emits through heard_after,
// then removes the sender, by close or by releasing the state, and joins the task, which shows
// that the forwarder ends with its source.
const Heard kConfig{"config_changed", "null"};
const Heard kPresets{"presets_changed", "null"};

std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::start({.name = "fwd", .worker_threads = 2});
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

TEST(ForwardAppEvents, SixtyFiveUnreadEventsAreOneWarningAndTheOther64InOrderToEveryWindow) {
  auto rt = runtime();
  log::RingSink logs;
  Broadcast<AppEvent> events(app::kAppEventSlots);
  // The receiver exists before the sends and is read only after them, so the backlog, and with it
  // the loss, is the same on each run.
  auto rx = events.subscribe();
  std::vector<Heard> expected;
  for (int i = 0; i < 65; ++i) {
    const AppEvent e = i % 3 == 0 ? AppEvent::PresetsChanged : AppEvent::ConfigChanged;
    ASSERT_TRUE(events.send(e));
    // Event 0, a PresetsChanged, is the one pushed out, so the expected list starts with event 1
    // and holds 64 entries.
    if (i > 0) expected.push_back(e == AppEvent::PresetsChanged ? kPresets : kConfig);
  }
  auto windows = std::make_shared<FakeWindows>(std::vector<std::string>{"main", "settings"});
  auto task = spawn(*rt, forward_app_events(windows, std::move(rx)));

  EXPECT_EQ(windows->heard_after(64, "main"), expected);
  EXPECT_EQ(windows->heard_after(64, "settings"), expected);
  EXPECT_EQ(logs.texts(kAppLogTarget),
            (std::vector<std::string>{"通知を 1 件取りこぼした（画面の表示が古いままになることがある）"}));
  events.close();  // the application state is gone: the forwarder ends
  EXPECT_TRUE(task.blocking_join());
}

TEST(ForwardAppEvents, AFailedEmitIsDroppedAndTheNextGoesOut) {
  auto rt = runtime();
  log::RingSink logs;
  Broadcast<AppEvent> events(app::kAppEventSlots);
  auto windows = std::make_shared<FakeWindows>(std::vector<std::string>{"main"});
  // The refused emit still counts towards heard_after(2), which is why two attempts leave one
  // heard event.
  windows->fail_next_emits(1);
  auto task = spawn(*rt, forward_app_events(windows, events.subscribe()));
  ASSERT_TRUE(events.send(AppEvent::ConfigChanged));
  ASSERT_TRUE(events.send(AppEvent::PresetsChanged));
  EXPECT_EQ(windows->heard_after(2, "main"), (std::vector<Heard>{kPresets}));
  events.close();
  EXPECT_TRUE(task.blocking_join());
  // A failed emit leaves no log record, unlike a lost event.
  EXPECT_TRUE(logs.records().empty());
}

TEST(ForwardAppEvents, SavingTheConfigurationIsExactlyOneConfigChangedInEachWindow) {
  auto rt = runtime();
  app::testing::TempFolder dir;
  auto state = std::make_shared<app::AppState>(dir / "config.json", config::PresetList{});
  auto windows = std::make_shared<FakeWindows>(std::vector<std::string>{"main", "settings"});
  auto task = spawn(*rt, forward_app_events(windows, state->subscribe_events()));

  ASSERT_TRUE(app::ops::save_config(*state, config::AppConfig{}));
  // A later event marks the end of what the save raised.
  state->send_event(AppEvent::PresetsChanged);
  for (const char* label : {"main", "settings"})
    EXPECT_EQ(windows->heard_after(2, label), (std::vector<Heard>{kConfig, kPresets})) << label;
  // The join below would wait for good while the state could still send.
  state.reset();
  EXPECT_TRUE(task.blocking_join());
}

}  // namespace
}  // namespace orvek::desktop
