// The web console's two commands through the handler the shell calls, refused by name when the set-up gave no
// console slot (the program's own slot answers them in src/program's tests).

#include <gtest/gtest.h>

#include "base/task.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/tests/command_harness.h"

namespace orvek::desktop::commands {
namespace {

using testing::call_task;
using testing::rejected_text;

TEST(WebConsoleBodies, WithoutTheSlotBothAreRefusedByName) {
  auto rt = TaskRuntime::start({});
  ASSERT_TRUE(rt);
  CommandContext ctx;
  ctx.runtime = rt->get();
  auto handler = make_invoke_handler(std::move(ctx));
  EXPECT_EQ(call_task(handler, "web_console"),
            rejected_text("command web_console needs `console`, which is not registered"));
  EXPECT_EQ(call_task(handler, "set_web_console", R"({"enabled":false,"port":35262})"),
            rejected_text("command set_web_console needs `console`, which is not registered"));
  (*rt)->shutdown();
}

}  // namespace
}  // namespace orvek::desktop::commands
