// The system's message dialogs, answered with the keyboard through xdotool, in a probe process of their own.

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

struct DialogCase {
  const char* mode;
  const char* keys;
  const char* answer;
};

class SystemDialogs : public ::testing::TestWithParam<DialogCase> {};

TEST_P(SystemDialogs, AnswerWithTheUsersChoice) {
  const DialogCase& c = GetParam();
  // xdotool waits for the dialog's window to appear before it types.
  const std::string cmd = std::string("export LANG=C.UTF-8 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1; ") +
                          ORVEK_DIALOG_PROBE + " " + c.mode + " 2>/dev/null & xdotool search --sync --name '^確認$' "
                          "windowfocus --sync key " + c.keys + "; wait";
  auto out = run_pumping(cmd, 60);
  ASSERT_TRUE(out) << c.mode << " " << c.keys;
  EXPECT_EQ(*out, std::string(c.answer) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Keys, SystemDialogs,
                         ::testing::Values(DialogCase{"ask", "alt+y", "yes"}, DialogCase{"ask", "alt+n", "no"},
                                           DialogCase{"ask", "Escape", "no"},
                                           DialogCase{"message", "Return", "yes"}));

}  // namespace
}  // namespace orvek::desktop::shell::testing
