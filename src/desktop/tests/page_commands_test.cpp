// The settings window and the pickers through the handler the shell calls, over a shell of labelled windows and
// scripted dialogs: what each call asks of the shell, what it answers and what it logs.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/page_commands.h"
#include "desktop/shell/dialogs.h"
#include "desktop/tests/command_harness.h"
#include "desktop/tests/fake_windows.h"

namespace orvek::desktop::commands {
namespace {

using testing::call_task;
using testing::rejected_text;
using testing::resolved;
using Texts = std::vector<std::string>;

// Each test builds its own desk, so windows, scripted dialog answers and the runtime are not
// shared between tests. The context holds plain pointers to the dialogs and the runtime, while the
// desk owns both; the handler is declared last and so is destroyed first, before the things it
// points at.
struct Desk {
  Desk(std::vector<std::string> open = {"main"}) : windows(std::make_shared<testing::FakeWindows>(std::move(open))) {
    auto started = TaskRuntime::start({});
    // A constructor cannot report through ASSERT, so a runtime that does not start throws and
    // gtest fails the test. The destructor does not run after that, so shutdown is not called on
    // the empty pointer.
    if (!started) throw std::runtime_error(started.error());
    runtime = std::move(*started);
    CommandContext ctx;
    ctx.windows = windows;
    ctx.dialogs = dialogs.get();
    ctx.runtime = runtime.get();
    handler = make_invoke_handler(std::move(ctx));
  }
  // Runs before the members are destroyed, so the runtime is shut down while the handler, the
  // dialogs and the windows still exist.
  ~Desk() { runtime->shutdown(); }

  std::shared_ptr<testing::FakeWindows> windows;
  std::shared_ptr<shell::ScriptedDialogs> dialogs = std::make_shared<shell::ScriptedDialogs>();
  std::unique_ptr<TaskRuntime> runtime;
  shell::InvokeHandler handler;
};

// ---- the settings window ----

TEST(SettingsWindow, TheFirstOpenMakesTheWindowOfTheTableAndLogsOnce) {
  // Made before the desk, so it is there for the first command and outlives the runtime's
  // shutdown.
  log::RingSink logs;
  Desk desk;
  EXPECT_EQ(call_task(desk.handler, "open_settings"), resolved("null"));
  ASSERT_EQ(desk.windows->created().size(), 1u);
  const shell::WindowConfig made = desk.windows->created()[0];
  EXPECT_EQ(made.label, "settings");
  EXPECT_EQ(made.page, "index.html");
  EXPECT_EQ(made.title, "設定 — Orvekタイプ列車無線受信");
  EXPECT_EQ(made.width, 1000);
  EXPECT_EQ(made.height, 820);
  EXPECT_EQ(made.min_width, 640);
  EXPECT_EQ(made.min_height, 420);
  EXPECT_TRUE(desk.windows->requests().empty());

  // Again: raised and focused, not made anew, and nothing logged.
  EXPECT_EQ(call_task(desk.handler, "open_settings"), resolved("null"));
  EXPECT_EQ(desk.windows->created().size(), 1u);
  EXPECT_EQ(desk.windows->requests(), (Texts{"unminimize settings", "focus settings"}));
  EXPECT_EQ(logs.texts("orvek_app::commands"), Texts{"設定のウィンドウを開いた"});
}

TEST(SettingsWindow, ARefusedRestoreStillFocusesAndAFailedFocusRejectsWithItsTextUnlogged) {
  log::RingSink logs;
  // With the settings window already open the command takes the raise path, so created() has to
  // stay empty even when the focus fails.
  Desk desk({"main", "settings"});
  desk.windows->refuse_unminimize();
  EXPECT_EQ(call_task(desk.handler, "open_settings"), resolved("null"));
  EXPECT_EQ(desk.windows->requests(), (Texts{"unminimize settings", "focus settings"}));
  desk.windows->fail_focus("イベントループが止まっている");
  EXPECT_EQ(call_task(desk.handler, "open_settings"), rejected_text("イベントループが止まっている"));
  EXPECT_TRUE(desk.windows->created().empty());
  EXPECT_TRUE(logs.texts("orvek_app::commands").empty());
}

TEST(SettingsWindow, AFailedCreationIsLoggedAndRejectedWithTheShellsText) {
  log::RingSink logs;
  Desk desk;
  // Only main is open, so the command goes on to create the window; the scripted refusal comes
  // back bare in the reply and behind a prefix in the log.
  desk.windows->fail_creation("ウィンドウ settings はもう開いている");
  EXPECT_EQ(call_task(desk.handler, "open_settings"), rejected_text("ウィンドウ settings はもう開いている"));
  EXPECT_EQ(logs.texts("orvek_app::commands"),
            Texts{"設定のウィンドウを開けなかった: ウィンドウ settings はもう開いている"});
  EXPECT_EQ(logs.records().back().level, log::Level::Error);
}

TEST(SettingsWindow, CloseAsksForAnOrdinaryCloseOnlyWhenTheWindowIsThere) {
  Desk desk;
  EXPECT_EQ(call_task(desk.handler, "close_settings"), resolved("null"));
  EXPECT_TRUE(desk.windows->close_requests().empty()) << "no window: nothing asked";

  ASSERT_EQ(call_task(desk.handler, "open_settings"), resolved("null"));
  EXPECT_EQ(call_task(desk.handler, "close_settings"), resolved("null"));
  EXPECT_EQ(desk.windows->close_requests(), Texts{"settings"});
  // The window has left the list, which is why the next open creates a second one instead of
  // raising the first.
  EXPECT_EQ(desk.windows->open_windows(), Texts{"main"});

  // Open after close makes a new window with the table's size.
  ASSERT_EQ(call_task(desk.handler, "open_settings"), resolved("null"));
  ASSERT_EQ(desk.windows->created().size(), 2u);
  EXPECT_EQ(desk.windows->created()[1].width, 1000);
  EXPECT_EQ(desk.windows->created()[1].height, 820);

  // The second window is open now, so the close is really asked for and its refusal rejects,
  // unlike the missing window above, which resolves with null.
  desk.windows->refuse_close();
  EXPECT_EQ(call_task(desk.handler, "close_settings"), rejected_text("閉じられない"));
}

// ---- pickers ----

struct PickerCase {
  const char* command;
  std::optional<std::string> chosen;  // nothing: cancelled
  const char* reply;
};

class Pickers : public ::testing::TestWithParam<PickerCase> {};

TEST_P(Pickers, TheReplyIsThePathAsTheDialogGaveItOrNullOnCancel) {
  const PickerCase& c = GetParam();
  Desk desk;
  // Queued before the call, because call_task hands back the finished reply and by then the dialog
  // must have had its answer.
  desk.dialogs->push_path(c.chosen);
  EXPECT_EQ(call_task(desk.handler, c.command), resolved(c.reply));
  const auto asked = desk.dialogs->asked();
  ASSERT_EQ(asked.size(), 1u);
  // The kind is asserted first because std::get throws when the request holds the other options
  // type.
  if (std::string_view(c.command) == "pick_cu8_file") {
    ASSERT_EQ(asked[0].kind, shell::ScriptedDialogs::Kind::open_file);
    const auto& options = std::get<shell::OpenFileOptions>(asked[0].request);
    EXPECT_EQ(options.title, "");
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].name, "cu8 (IQ)");
    EXPECT_EQ(options.filters[0].patterns, Texts{"*.cu8"});
  } else {
    ASSERT_EQ(asked[0].kind, shell::ScriptedDialogs::Kind::pick_folder);
    EXPECT_EQ(std::get<shell::FolderOptions>(asked[0].request).title, "");
  }
}

// The replies are JSON text, so a path arrives in quotes. In the last case both inner quotes gain
// a backslash, and the capital .CU8 comes through although the dialog's filter names *.cu8.
INSTANTIATE_TEST_SUITE_P(
    Answers, Pickers,
    ::testing::Values(PickerCase{"pick_cu8_file", std::nullopt, "null"},
                      PickerCase{"pick_output_dir", std::nullopt, "null"},
                      PickerCase{"pick_cu8_file", "/データ/受信 録音/2026-12-15_d1.cu8",
                                 "\"/データ/受信 録音/2026-12-15_d1.cu8\""},
                      PickerCase{"pick_output_dir", "/home/利用者/出力 フォルダ", "\"/home/利用者/出力 フォルダ\""},
                      // Whatever the dialog hands back stays as it is: no check, no clean-up of the text.
                      PickerCase{"pick_cu8_file", "relative/../a \"b\".CU8", R"("relative/../a \"b\".CU8")"}));

}  // namespace
}  // namespace orvek::desktop::commands
