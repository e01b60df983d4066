// The window-event hook: only the destruction of the main window takes the settings window along.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/app_events.h"
#include "desktop/tests/fake_windows.h"

namespace orvek::desktop {
namespace {

using shell::WindowEventKind;
using Labels = std::vector<std::string>;

// One row of the table below: the label and kind of the event, whether a settings window is open
// beside "main" and "other", and the exact close requests expected. An empty list asserts that the
// hook asked for nothing.
struct HookCase {
  const char* label;
  WindowEventKind kind;
  bool settings_open;
  Labels closes;  // the close requests the hook makes
};

class WindowHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(WindowHook, OnlyTheMainWindowsDestructionClosesTheSettingsWindow) {
  const HookCase& c = GetParam();
  Labels open{"main", "other"};
  if (c.settings_open) open.push_back("settings");
  testing::FakeWindows windows(open);
  on_main_window_event(windows, c.label, {c.kind});
  EXPECT_EQ(windows.close_requests(), c.closes);
}

// Every row after the first changes one input of it: no settings window, another event kind, or
// another label. "Main", "main " and "" pin that the label is matched exactly, without folding
// case or trimming blanks.
INSTANTIATE_TEST_SUITE_P(
    Events, WindowHook,
    ::testing::Values(HookCase{"main", WindowEventKind::destroyed, true, {"settings"}},
                      HookCase{"main", WindowEventKind::destroyed, false, {}},
                      HookCase{"main", WindowEventKind::close_requested, true, {}},
                      HookCase{"main", WindowEventKind::resized, true, {}},
                      HookCase{"main", WindowEventKind::focused, true, {}},
                      HookCase{"main", WindowEventKind::unfocused, true, {}},
                      HookCase{"settings", WindowEventKind::destroyed, true, {}},
                      HookCase{"other", WindowEventKind::destroyed, true, {}},
                      HookCase{"Main", WindowEventKind::destroyed, true, {}},
                      HookCase{"main ", WindowEventKind::destroyed, true, {}},
                      HookCase{"", WindowEventKind::destroyed, true, {}}));

TEST(WindowHook, ClosingMainTakesSettingsAlongAndLeavesTheOthers) {
  testing::FakeWindows windows({"main", "settings", "other"});
  on_main_window_event(windows, "settings", {WindowEventKind::destroyed});
  // The comparison is sensitive to order: the fake lists "settings" last here although it was
  // given second.
  EXPECT_EQ(windows.open_windows(), (Labels{"main", "other", "settings"}));
  on_main_window_event(windows, "main", {WindowEventKind::destroyed});
  EXPECT_EQ(windows.open_windows(), (Labels{"main", "other"}));  // the fake does not destroy "main" itself
}

TEST(WindowHook, ARefusedCloseLeavesTheSettingsWindowOpenUnreported) {
  // Declared before the hook runs, so the final check for no records covers the refused close.
  log::RingSink logs;
  testing::FakeWindows windows({"main", "settings"});
  windows.refuse_close();
  on_main_window_event(windows, "main", {WindowEventKind::destroyed});
  // The request is recorded although it was refused, which tells a refused close apart from one
  // that was never asked for.
  EXPECT_EQ(windows.close_requests(), (Labels{"settings"}));
  EXPECT_EQ(windows.open_windows(), (Labels{"main", "settings"}));
  EXPECT_TRUE(logs.records().empty());
}

TEST(SettingsWindow, FoundOnlyWhenOpenAndClosesThatWindow) {
  testing::FakeWindows windows({"main"});
  EXPECT_FALSE(find_settings_window(windows));
  testing::FakeWindows both({"main", "settings"});
  auto found = find_settings_window(both);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->close());
  EXPECT_EQ(both.close_requests(), (Labels{"settings"}));
  // The close took the window out of the fake at once, so the lookup that succeeded above now
  // finds nothing.
  EXPECT_FALSE(find_settings_window(both));
}

}  // namespace
}  // namespace orvek::desktop
