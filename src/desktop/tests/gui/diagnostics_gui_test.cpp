// The diagnostic report from a page in a real window: the copy lands on the X clipboard, where another program
// reads it; the save writes the file the (scripted) dialog names and answers its path; a cancelled save writes
// nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "app_core/tests/app_fixture.h"
#include "base/json/write.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/diagnostics/report_commands.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

namespace fs = std::filesystem;

std::string log_section(const std::string& report) {
  const std::string heading = "== ログ ==\n";
  const auto at = report.find(heading);
  return at == std::string::npos ? std::string() : report.substr(at + heading.size());
}

json::Value invoke_from_page(const std::string& command) {
  run_case("invoke", {{"name", command}});
  auto got = wait_report("main", "invoke");
  return got ? *got : json::Value("no report");
}

TEST(DiagnosticReportWindow, CopyAndSaveFromThePage) {
  auto& h = harness();
  app::testing::AppFixture app;
  const fs::path logs = app.dir / "logs";
  fs::create_directories(logs);
  std::string log;
  for (int i = 0; i < 310; ++i) log += "line " + std::to_string(i) + " from /home/tester/x\n";
  app::testing::put(logs / "orvek-receiver.log", log);

  auto sources = std::make_shared<diagnostics::ReportSources>();
  sources->version = "1.1.0";
  sources->os = "Linux [64-bit] x86_64";
  sources->log_folder = logs;
  sources->profile_folder = "/home/tester";
  auto report = std::make_shared<diagnostics::ReportShell>();
  report->sources = sources;
  report->clipboard = &h.shell->clipboard();
  report->dialogs = &h.shell->dialogs();
  report->update_settings = app.dir / "data" / "update.json";
  commands::CommandContext ctx;
  ctx.state = app.state;
  ctx.runtime = app.runtime.get();
  ctx.diagnostics = report;
  const InvokeHandler handler = commands::make_invoke_handler(std::move(ctx));
  h.commands["diagnostic_report_copy"] = handler;
  h.commands["diagnostic_report_save"] = handler;
  open_fixture("main", "Orvek diagnostics fixture");

  // Copy: the last 300 lines, read back by another program.
  EXPECT_EQ(json::write_compact(invoke_from_page("diagnostic_report_copy")), R"({"resolved":null})");
  auto copied = run_pumping("xclip -o -selection clipboard -t UTF8_STRING");
  ASSERT_TRUE(copied);
  EXPECT_THAT(*copied, ::testing::StartsWith("Orvek Receiver 診断レポート\n作成: "));
  const std::string copied_log = log_section(*copied);
  EXPECT_EQ(std::count(copied_log.begin(), copied_log.end(), '\n'), 300);
  EXPECT_THAT(copied_log, ::testing::StartsWith("line 10 from ~/x\n"));
  EXPECT_THAT(copied_log, ::testing::EndsWith("line 309 from ~/x\n"));

  // Save: the whole log, in the file the dialog chose, whose path is the answer.
  const fs::path target = app.dir / "saved.txt";
  h.dialogs->push_path(target.string());
  const json::Value saved = invoke_from_page("diagnostic_report_save");
  EXPECT_EQ(json::write_compact(saved), json::write_compact(json::Object{{"resolved", target.string()}}));
  const std::string file = app::testing::slurp(target);
  const std::string file_log = log_section(file);
  EXPECT_EQ(std::count(file_log.begin(), file_log.end(), '\n'), 310);
  // The rest is the same report; only the time it was made may differ.
  auto head = [](const std::string& r) {
    const auto from = r.find("アプリ: ");
    return r.substr(from, r.find("== ログ ==") - from);
  };
  EXPECT_EQ(head(file), head(*copied));

  // Cancel: null, and no file.
  h.dialogs->push_path(std::nullopt);
  EXPECT_EQ(json::write_compact(invoke_from_page("diagnostic_report_save")), R"({"resolved":null})");
  for (const auto& e : fs::recursive_directory_iterator(app.dir.path()))
    if (e.path().extension() == ".txt") {
      EXPECT_EQ(e.path(), target);
    }

  h.commands.erase("diagnostic_report_copy");
  h.commands.erase("diagnostic_report_save");
  close_and_wait("main");
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
