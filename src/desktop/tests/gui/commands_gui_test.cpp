// The page's commands in a real window: the stand-in page asks for the version, the receivers' states and a
// command that does not exist, through the command handler the program registers, and shows the three answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app_core/app_state.h"
#include "desktop/commands/dispatcher.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

TEST(StandInPage, ShowsTheAnswersOfTheCommandHandler) {
  auto& h = harness();
  commands::CommandContext ctx;
  ctx.state = std::make_shared<app::AppState>(std::filesystem::temp_directory_path() / "orvek-no-config.json",
                                              config::PresetList{});
  const InvokeHandler handler = commands::make_invoke_handler(std::move(ctx));

  // What the page is answered, seen on the way back; the unknown name is left to the shell.
  std::map<std::string, JsonAnswer> answers;
  bool unknown_left = false;
  auto seen = [&](Invocation& inv) {
    const std::string name = inv.command();
    auto outer = std::make_shared<Invocation>(std::move(inv));
    Invocation inner(name, outer->args(), outer->window(), [&answers, name, outer](Answer a) {
      const auto& j = std::get<JsonAnswer>(a);
      answers[name] = j;
      if (j.ok) outer->resolve_json(j.json);
      else outer->reject_json(j.json);
    });
    return handler(inner);
  };
  h.commands["app_version"] = seen;
  h.commands["states"] = seen;
  h.commands["no_such_command"] = [&](Invocation& inv) {
    const bool taken = handler(inv);
    unknown_left = !taken;
    return taken;
  };

  const std::string title = "Orvek stand-in page";
  ASSERT_TRUE(h.shell->create_window({.label = "main", .title = title, .page = "standin.html"}));
  ASSERT_TRUE(pump_until([&] { return answers.size() == 2 && unknown_left; }));
  EXPECT_TRUE(answers["app_version"].ok);
  EXPECT_EQ(answers["app_version"].json, R"("1.1.0")");
  EXPECT_TRUE(answers["states"].ok);
  EXPECT_EQ(answers["states"].json, "[]");

  // A picture of the page with its three answers, kept beside the test for whoever looks at the run.
  const auto shot = std::filesystem::current_path() / "standin_commands.png";
  std::filesystem::remove(shot);
  auto id = run_pumping("xdotool search --name '^" + title + "$'");
  ASSERT_TRUE(id && !id->empty());
  const std::string window = id->substr(0, id->find('\n'));
  ASSERT_TRUE(pump_until([&] {
    return run_pumping("import -window " + window + " " + shot.string()).has_value() &&
           std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 0;
  }));
  std::printf("screenshot: %s\n", shot.c_str());

  h.commands.erase("app_version");
  h.commands.erase("states");
  h.commands.erase("no_such_command");
  close_and_wait("main");
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
