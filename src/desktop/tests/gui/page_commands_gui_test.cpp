// The page's subscription, the settings window and the pickers with real windows, pages and dialogs under Xvfb:
// what a page receives, what the window system shows (xwininfo, xdotool, a screenshot) and what a user's keys
// bring back from the system's dialogs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_core/events.h"
#include "base/build_paths.h"
#include "base/json/write.h"
#include "base/log.h"
#include "desktop/app_events.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/subscription.h"
#include "desktop/tests/command_harness.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

using json::Object;
using json::Value;
using Texts = std::vector<std::string>;

std::string text(const std::optional<Value>& v) { return v ? json::write_compact(*v) : "(no report)"; }

std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::start({.name = "gui-rt", .worker_threads = 2});
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

// ---- the subscription ----

TEST(PageSubscription, TheLastPageToSubscribeReceivesTenThousandEventsInOrderAndTheOtherNoMore) {
  auto& h = harness();
  auto rt = runtime();
  engine::EngineEventSender engine_events(engine::kEngineEventCapacity);
  Broadcast<app::AppEvent> app_events(app::kAppEventSlots);
  commands::Subscription sub;
  // The command's own order: fresh receivers first, then the slot's swap, then the reply.
  h.commands["subscribe"] = [&](Invocation& inv) {
    auto ch = inv.channel("onEvent");
    if (!ch) {
      inv.reject(ch.error().message);
      return true;
    }
    sub.replace(*rt, {engine_events.subscribe(), app_events.subscribe()}, page_event_channel(*ch));
    inv.resolve(nullptr);
    return true;
  };
  auto publish = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
      (void)engine_events.send(engine::ProcessStatsEvent{2.5f, i});
      if (i % 100 == 0) (void)app_events.send(app::AppEvent::ConfigChanged);
    }
  };
  open_fixture("main", "Orvek subscription main");
  open_fixture("other", "Orvek subscription other");

  publish(0, 3);  // nobody subscribed: these are gone
  run_case("count_events", Object{{"count", std::uint64_t(5)}, {"only", "other"}});
  ASSERT_TRUE(wait_report("other", "subscribed"));
  publish(3, 8);
  auto other = wait_report("other", "count_events");
  EXPECT_EQ(text(other), R"({"first":3,"gaps":0,"last":7,"n":5,"types":["process_stats"]})");

  constexpr std::uint32_t kCount = 10'000;
  run_case("count_events", Object{{"count", std::uint64_t(kCount)}, {"only", "main"}});
  ASSERT_TRUE(wait_report("main", "subscribed"));
  // Published after main's reply: all of them reach main, in order, and none reaches the other window.
  publish(8, 8 + kCount);
  auto main = wait_report("main", "count_events", 120);
  EXPECT_EQ(text(main), R"({"first":8,"gaps":0,"last":10007,"n":10000,"types":["process_stats"]})");
  run_case("tally", Object{{"only", "other"}});
  EXPECT_EQ(text(wait_report("other", "tally")), R"({"first":3,"gaps":0,"last":7,"n":5,"types":["process_stats"]})");

  sub.stop();
  h.commands.erase("subscribe");
  close_and_wait("other");
  close_and_wait("main");
  rt->shutdown();
}

// ---- the settings window ----

constexpr const char* kSettingsTitle = "設定 — Orvekタイプ列車無線受信";

class SettingsWindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = runtime();
    commands::CommandContext ctx;
    ctx.windows = windows_;
    ctx.runtime = rt_.get();
    handler_ = commands::make_invoke_handler(std::move(ctx));
    harness().window_hook = [w = windows_](std::string_view label, const WindowEvent& e) {
      on_main_window_event(*w, label, e);
    };
    open_fixture("main", "Orvek settings main");
  }
  void TearDown() override {
    harness().window_hook = nullptr;
    close_and_wait("settings");
    close_and_wait("main");
    rt_->shutdown();
  }

  // Calls the command as the page does and turns the main loop until it is answered.
  desktop::testing::PageAnswer call(const std::string& name) {
    auto pending = desktop::testing::start_call(handler_, name);
    EXPECT_TRUE(pending.taken);
    EXPECT_TRUE(pump_until([&] { return pending.ready(); })) << name << " was never answered";
    return pending.ready() ? pending.get() : desktop::testing::PageAnswer{};
  }

  std::string map_state(const std::string& id) {
    const std::string info = run_pumping("xwininfo -id " + id).value_or("");
    const auto at = info.find("Map State: ");
    return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
  }
  std::string focused() {
    auto out = run_pumping("xdotool getwindowfocus");
    return out ? out->substr(0, out->find('\n')) : "";
  }

  std::unique_ptr<TaskRuntime> rt_;
  std::shared_ptr<WindowShell> windows_ = shell_windows(*harness().shell);
  InvokeHandler handler_;
};

TEST_F(SettingsWindowGui, OpenTwiceGivesOneWindowOfTheTablesSizeShowingThePageLoggedOnce) {
  log::RingSink logs;
  EXPECT_EQ(call("open_settings"), desktop::testing::resolved("null"));
  ASSERT_TRUE(wait_report("settings", "ready")) << "the settings page never loaded";
  EXPECT_EQ(call("open_settings"), desktop::testing::resolved("null"));

  const Texts ids = window_ids(kSettingsTitle);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(window_size(ids[0]), std::make_pair(1000, 820));
  auto hints = run_pumping("xprop -id " + ids[0] + " WM_NORMAL_HINTS");
  ASSERT_TRUE(hints);
  EXPECT_THAT(*hints, ::testing::HasSubstr("program specified minimum size: 640 by 420"));
  EXPECT_EQ(logs.texts("orvek_app::commands"), Texts{"設定のウィンドウを開いた"});

  // The page fills the window: its green shows in the middle of it on the screen.
  auto geometry = run_pumping("xwininfo -id " + ids[0]);
  ASSERT_TRUE(geometry);
  const int x = info_field(*geometry, "Absolute upper-left X") + 500;
  const int y = info_field(*geometry, "Absolute upper-left Y") + 410;
  const std::string cmd = "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " txt:-";
  std::string pixel;
  pump_until([&] {
    pixel = run_pumping(cmd).value_or("");
    return pixel.find("srgb(18,171,52)") != std::string::npos;
  });
  EXPECT_THAT(pixel, ::testing::HasSubstr("srgb(18,171,52)"));
}

TEST_F(SettingsWindowGui, AMinimisedWindowIsRestoredAndFocused) {
  ASSERT_EQ(call("open_settings"), desktop::testing::resolved("null"));
  ASSERT_TRUE(wait_report("settings", "ready"));
  const std::string settings = window_id(kSettingsTitle);
  const std::string main = window_id("Orvek settings main");
  ASSERT_FALSE(settings.empty());
  ASSERT_FALSE(main.empty());

  // Focus elsewhere, then minimise the way a window manager does: the window is unmapped by someone else.
  ASSERT_TRUE(harness().shell->focus_window("main"));
  EXPECT_TRUE(pump_until([&] { return focused() == main; }));
  ASSERT_TRUE(run_pumping("xdotool windowunmap --sync " + settings));
  EXPECT_EQ(map_state(settings), "IsUnMapped");

  EXPECT_EQ(call("open_settings"), desktop::testing::resolved("null"));
  EXPECT_TRUE(pump_until([&] { return map_state(settings) == "IsViewable" && focused() == settings; }))
      << map_state(settings) << ", focus on " << focused();
  EXPECT_EQ(window_ids(kSettingsTitle).size(), 1u);
}

TEST_F(SettingsWindowGui, CloseThenOpenGivesTheTablesSizeAgainAndCloseWithoutAWindowIsNull) {
  ASSERT_EQ(call("open_settings"), desktop::testing::resolved("null"));
  ASSERT_TRUE(wait_report("settings", "ready"));
  const std::string first = window_id(kSettingsTitle);
  ASSERT_TRUE(harness().shell->resize_window("settings", 700, 500));
  EXPECT_TRUE(pump_until([&] { return window_size(first) == std::make_pair(700, 500); }));

  EXPECT_EQ(call("close_settings"), desktop::testing::resolved("null"));
  EXPECT_TRUE(pump_until([&] { return !harness().shell->has_window("settings"); }));
  EXPECT_EQ(call("close_settings"), desktop::testing::resolved("null"));

  ASSERT_EQ(call("open_settings"), desktop::testing::resolved("null"));
  ASSERT_TRUE(wait_report("settings", "ready"));
  const Texts ids = window_ids(kSettingsTitle);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(window_size(ids[0]), std::make_pair(1000, 820));
}

TEST_F(SettingsWindowGui, DestroyingTheMainWindowClosesIt) {
  ASSERT_EQ(call("open_settings"), desktop::testing::resolved("null"));
  ASSERT_TRUE(wait_report("settings", "ready"));
  ASSERT_TRUE(harness().shell->close_window("main"));
  EXPECT_TRUE(pump_until([&] { return !harness().shell->has_window("main") && !harness().shell->has_window("settings"); }));
  EXPECT_EQ(call("close_settings"), desktop::testing::resolved("null"));
}

// ---- the pickers, in a probe of their own with the system's dialogs ----

// Runs the probe in `mode`; while it waits for an answer, focuses its dialog and presses `keys` (after pasting
// `paste` into the dialog's location entry when given). Pasting carries the Japanese text exactly, which typing
// through xdotool's keymap does not. Tries again until the probe has its answer, waiting longer after each try
// (1, 2, 4, then 8 s), so that on a busy machine one try's keys are not mixed into the dialog's handling of the
// last.
std::optional<std::string> pick(const std::string& mode, const std::string& keys, const std::string& paste = {}) {
  std::string cmd = "export LANG=C.UTF-8 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1; clip=; ";
  if (!paste.empty()) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "orvek-picker-paste.txt";
    std::ofstream(file, std::ios::binary) << paste;
    cmd += "xclip -quiet -selection clipboard -i '" + file.string() + "' >/dev/null 2>&1 & clip=$!; ";
  }
  cmd += std::string(build_paths::picker_probe) + " " + mode + " 2>/dev/null & p=$!; d=1; "
         "while kill -0 $p 2>/dev/null; do "
         "w=$(timeout 5 xdotool search --sync --onlyvisible --pid $p 2>/dev/null | head -1); "
         "if [ -n \"$w\" ] && xdotool windowfocus --sync $w 2>/dev/null; then xdotool " + keys + "; fi; "
         "for i in $(seq $((d * 10))); do kill -0 $p 2>/dev/null || break; sleep 0.1; done; "
         "[ $d -lt 8 ] && d=$((d * 2)); done; wait $p; s=$?; [ -n \"$clip\" ] && kill $clip; exit $s";
  return run_pumping(cmd, 240);
}

TEST(Pickers, EscapeCancelsEitherDialogWithNull) {
  for (const char* mode : {"pick_cu8_file", "pick_output_dir"}) {
    auto out = pick(mode, "key Escape");
    ASSERT_TRUE(out) << mode;
    EXPECT_EQ(*out, "ok null\n") << mode;
  }
}

TEST(Pickers, AJapaneseFolderAndAFileInItComeBackUnchanged) {
  const auto root = std::filesystem::temp_directory_path() / ("orvek-pickers-" + std::to_string(::getpid()));
  const auto folder = root / "受信 録音（試験）";
  std::filesystem::create_directories(folder);
  const auto file = folder / "2026-12-15_日比谷 1.cu8";
  std::ofstream(file, std::ios::binary) << std::string(64, '\x7f');
  // With no recent files (a fresh HOME) the dialogs open on "Recent", where the folder dialog takes no typed
  // path: the user first goes to the home folder (Alt+Home), as they would click it. The location entry's
  // completion may take the first Return, so a second one follows.
  const std::string paste_keys = "key alt+Home key ctrl+l key ctrl+a key ctrl+v sleep 1 key Return sleep 1 key Return";

  // A Return that the dialog handles before the pasted path has landed (a busy machine) chooses the folder it
  // shows, the home folder: that answer comes from the keys, not from the program, and the pick is made again.
  const char* home = std::getenv("HOME");
  const std::string home_answer = home ? "ok " + json::write_compact(Value(std::string(home))) + "\n" : "";
  std::optional<std::string> dir;
  for (int attempt = 0; attempt < 3; ++attempt) {
    dir = pick("pick_output_dir", paste_keys, folder.string());
    if (!dir || home_answer.empty() || *dir != home_answer) break;
  }
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "ok " + json::write_compact(Value(folder.string())) + "\n");
  auto chosen = pick("pick_cu8_file", paste_keys, file.string());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "ok " + json::write_compact(Value(file.string())) + "\n");
  std::filesystem::remove_all(root);
}

TEST(Pickers, TheFileDialogOffersOnlyCu8Files) {
  auto out = pick("filters", "");
  ASSERT_TRUE(out);
  // One filter; of the sample names it lets through only those ending in ".cu8".
  EXPECT_EQ(*out, "filter cu8 (IQ): a.cu8 受信.cu8\nok null\n");
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
