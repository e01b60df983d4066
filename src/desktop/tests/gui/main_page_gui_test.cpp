// The program's own main page in a real window, its configuration, presets and states answered by the command
// handler the program registers: how the page lays itself out in the desktop window's web view.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_core/tests/app_fixture.h"
#include "base/json/write.h"
#include "desktop/commands/dispatcher.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

double number(const json::Value& v, const char* object, const char* key) {
  const json::Value* o = v.find(object);
  const json::Value* n = o ? o->find(key) : nullptr;
  return n && n->is_number() ? n->to_f64() : -1;
}

// One receiver on the shipped sample plan with three of its channels monitored, under a name as long as users
// give (the table's natural width is then more than the half of the window its panel has).
constexpr std::string_view kConfig = R"({"radios":[{"id":"r1","label":"屋上アンテナの試験受信機（東側）",
  "device":{"type":"cu8","path":"/nonexistent/sample.cu8"},"center_hz":158000000,"sample_rate":2048000,
  "gain":{"type":"none"},"preset":"sample-plan","monitored":["d1","v1","u1"]}]})";

TEST(MainPage, TheChannelTableShowsWholeInItsPanelOfA1280By900Window) {
  auto& h = harness();
  app::testing::AppFixture app;
  std::filesystem::create_directories(app.state->config_path().parent_path());
  app::testing::put(app.state->config_path(), std::string(kConfig));
  commands::CommandContext ctx;
  ctx.state = app.state;
  ctx.runtime = app.runtime.get();
  const InvokeHandler handler = commands::make_invoke_handler(std::move(ctx));
  // What the main screen needs to show the table; every other start-up call is refused, as by a shell
  // without that service, and the page goes on without it.
  for (const char* name : {"load_config_cmd", "get_presets", "states"}) h.commands[name] = handler;

  ASSERT_TRUE(h.shell->create_window({.label = "main", .title = "Orvek measured page", .page = "measured.html",
                                      .width = 1280, .height = 900}));
  auto seen = wait_report("main", "channel_table", 60);
  close_and_wait("main");
  for (const char* name : {"load_config_cmd", "get_presets", "states"}) h.commands.erase(name);
  ASSERT_TRUE(seen) << "the page never drew the channel table";
  const json::Value& m = *seen;
  std::printf("channel table in the window: %s\n", json::write_compact(m).c_str());

  EXPECT_EQ(number(m, "window", "width"), 1280) << json::write_compact(m);
  const json::Value* last = m.find("lastText");
  ASSERT_TRUE(last && last->is_string());
  EXPECT_EQ(last->as_string(), "復号");
  // Its last column, "復号", stands inside the panel: the table fits, nothing of it is cut at the right.
  EXPECT_LE(number(m, "last", "right"), number(m, "panel", "right") + 0.5) << json::write_compact(m);
  EXPECT_LE(number(m, "table", "right"), number(m, "panel", "right") + 0.5) << json::write_compact(m);
  EXPECT_GE(number(m, "table", "left"), number(m, "panel", "left") - 0.5) << json::write_compact(m);
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
