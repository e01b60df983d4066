// The desktop's two web console commands through the handler the shell calls, answered by the program's console
// slot: its status and its refusals as the page receives them.

#include <gtest/gtest.h>

#include <filesystem>

#include "app_core/tests/temp_folder.h"
#include "base/task.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/tests/command_harness.h"
#include "program/web_parts.h"

namespace orvek::desktop::commands {
namespace {

using testing::call_task;
using testing::rejected_text;
using testing::resolved;
namespace fs = std::filesystem;

TEST(WebConsoleBodies, TheSlotAnswersStatusAndRefusals) {
  app::testing::TempFolder dir;
  auto rt = TaskRuntime::start({});
  ASSERT_TRUE(rt);
  const fs::path web_json = dir / "web.json";
  {
    // The inner block ends the handler and the console slot it holds before the runtime they were
    // given is shut down.
    CommandContext ctx;
    ctx.runtime = rt->get();
    // No application state is passed; none of the requests below gets as far as enabling the
    // console.
    ctx.web_console = program::make_web_console(dir.path(), nullptr, **rt);
    auto handler = make_invoke_handler(std::move(ctx));
    // An unknown argument is ignored, and without a settings file the defaults are reported.
    EXPECT_EQ(call_task(handler, "web_console", R"({"extra":1})"),
              resolved(R"({"enabled":false,"port":35262,"hosts":["127.0.0.1","localhost"],"url":null,"error":null,)"
                       R"("auth_user":null})"));
    // A wrong type is refused with the command and the field named.
    EXPECT_EQ(call_task(handler, "set_web_console", R"({"enabled":"yes","port":35262})"),
              rejected_text("invalid args `enabled` for command `set_web_console`: invalid type: string \"yes\", "
                            "expected a boolean"));
    // A host of blanks counts as no host, and the refusal asks for at least one.
    EXPECT_EQ(call_task(handler, "set_web_console", R"({"enabled":false,"port":35262,"hosts":[" "]})"),
              rejected_text("待ち受けるホストを 1 つ以上指定してください"));
    // Neither refusal may leave a settings file behind.
    EXPECT_FALSE(fs::exists(web_json));
    // Accepted hosts are trimmed, and the settings are saved even though the console stays
    // disabled.
    EXPECT_EQ(call_task(handler, "set_web_console", R"({"enabled":false,"port":40001,"hosts":[" localhost "]})"),
              resolved(R"({"enabled":false,"port":40001,"hosts":["localhost"],"url":null,"error":null,)"
                       R"("auth_user":null})"));
    EXPECT_TRUE(fs::exists(web_json));
  }
  (*rt)->shutdown();
}

}  // namespace
}  // namespace orvek::desktop::commands
