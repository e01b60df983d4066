// The event roads of the desktop in real windows: engine events through the pump into a page's channel,
// application events to every window's page, and the main window's end taking the settings window along.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_core/events.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "desktop/app_events.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

using json::Object;
using json::Value;

// The pump and the forwarder run on this two-worker runtime. Each test declares it before the
// handles of what it spawns, so it outlives them.
std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::start({.name = "gui-rt", .worker_threads = 2});
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

// The page calls subscribe_events, the handler starts the pump and publishes, and the page reports
// the messages it got as one array, which is compared entry by entry.
TEST(AppEventRoads, EngineEventsReachThePageOneObjectPerMessageInOrder) {
  auto& h = harness();
  auto rt = runtime();
  engine::EngineEventSender engine_events(engine::kEngineEventCapacity);
  Broadcast<app::AppEvent> app_events(app::kAppEventSlots);
  // The floats 3.5, 4.25 and -80.5 are exact in binary, so their text survives the round trip. The
  // writer error carries quotes, a closing script tag and U+2028, all of which need care on the
  // way into a page.
  std::vector<engine::EngineEvent> published{
      engine::ProcessStatsEvent{3.5f, 8},
      engine::WaterfallEvent{"r1", 1, 158'000'000, 1'024'000, std::vector<float>(4096, -80.5f)},
      engine::WriterErrorEvent{"frames.jsonl", "書けない \"x\" </script>\u2028"},
      engine::ProcessStatsEvent{4.25f, 8},  // 4.0 would come back from the page as an integer
  };
  // Lives outside the handler because the pump must go on delivering after the handler has
  // returned.
  std::optional<app::EventPumpHandle> pump;
  h.commands["subscribe_events"] = [&](Invocation& inv) {
    auto ch = inv.channel("onEvent");
    if (!ch) {
      inv.reject(ch.error().message);
      return true;
    }
    // Both subscriptions are taken before the first send below, so no published event precedes its
    // receiver.
    pump = app::spawn_engine_event_pump(*rt, {engine_events.subscribe(), app_events.subscribe()},
                                        page_event_channel(*ch));
    // Published before the reply: the page still gets them, and the application events never.
    for (const auto& e : published) {
      (void)engine_events.send(e);
      (void)app_events.send(app::AppEvent::ConfigChanged);
    }
    inv.resolve(nullptr);
    return true;
  };
  open_fixture("main", "Orvek engine events");
  run_case("engine_events", Object{{"count", std::uint64_t(published.size())}});
  const auto got = wait_report("main", "engine_events");
  ASSERT_TRUE(got && got->is_array()) << (got ? json::write_compact(*got) : "(no report)");
  ASSERT_EQ(got->as_array().size(), published.size());
  for (std::size_t i = 0; i < published.size(); ++i) {
    // The sent event is parsed and written again, so both sides pass through the same writer and
    // only a difference in content can fail the comparison.
    auto sent = json::parse(app::write_engine_event_json(published[i]).value());
    ASSERT_TRUE(sent);
    EXPECT_EQ(json::write_compact(got->as_array()[i]), json::write_compact(*sent)) << i;
  }
  pump->cancel();
  EXPECT_TRUE(pump->ended.blocking_join());
  // The handler holds references to this test's locals, so it must be gone before they are.
  h.commands.erase("subscribe_events");
  close_and_wait("main");
}

TEST(AppEventRoads, ApplicationEventsReachEveryWindowsPageWithANullPayload) {
  auto rt = runtime();
  Broadcast<app::AppEvent> app_events(app::kAppEventSlots);
  auto forwarder = spawn(*rt, forward_app_events(shell_windows(*harness().shell), app_events.subscribe()));
  open_fixture("main", "Orvek app events main");
  open_fixture("settings", "Orvek app events settings");
  // Sent only once both windows are open, since each page has to be there to hear it.
  ASSERT_TRUE(app_events.send(app::AppEvent::PresetsChanged));
  ASSERT_TRUE(app_events.send(app::AppEvent::ConfigChanged));
  for (const char* label : {"main", "settings"}) {
    for (const char* name : {"presets_changed", "config_changed"}) {
      auto payload = wait_report(label, name);
      ASSERT_TRUE(payload) << label << " never heard " << name;
      EXPECT_TRUE(payload->is_null()) << label << " " << name;
    }
  }
  // Closing the broadcast is what ends the forwarder; the blocking join below relies on it.
  app_events.close();
  EXPECT_TRUE(forwarder.blocking_join());
  close_and_wait("settings");
  close_and_wait("main");
}

TEST(AppEventRoads, ClosingMainClosesSettingsButNotTheOtherWayRound) {
  auto& h = harness();
  auto windows = shell_windows(*h.shell);
  // The hook refers to the local `windows`, so it is cleared at the end of the test.
  h.window_hook = [&](std::string_view label, const WindowEvent& e) { on_main_window_event(*windows, label, e); };
  open_fixture("main", "Orvek hook main");
  open_fixture("settings", "Orvek hook settings");
  close_and_wait("settings");
  EXPECT_TRUE(h.shell->has_window("main"));

  // Settings is opened again because the first half closed it; now main goes first.
  open_fixture("settings", "Orvek hook settings again");
  ASSERT_TRUE(h.shell->close_window("main"));
  // Only main was asked to close. Settings follows through the hook, so the shell is pumped until
  // both are gone.
  EXPECT_TRUE(pump_until([&] { return !h.shell->has_window("main") && !h.shell->has_window("settings"); }));
  h.window_hook = nullptr;
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
