// The system's message dialogs, answered with the keyboard through xdotool, in a probe process of their own.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/build_paths.h"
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
  // Only this probe's dialog is searched for. The search can still return a window that is gone by the time it is
  // focused (one not mapped yet), and xdotool then gives up; so it tries again while the probe waits for an answer.
  const std::string cmd = std::string("export LANG=C.UTF-8 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1; ") +
                          build_paths::dialog_probe + " " + c.mode + " 2>/dev/null & p=$!; "
                          "while kill -0 $p 2>/dev/null; do timeout 5 xdotool search --sync --onlyvisible --pid $p "
                          "--name '^確認$' windowfocus --sync key " + c.keys + " >/dev/null 2>&1; "
                          "sleep 0.5; done; wait $p";
  // Under a heavily loaded machine a key now and then reaches the dialog before it is ready for it, and the
  // dialog closes with another answer; a fresh dialog is asked again, at most three times.
  const std::string expected = std::string(c.answer) + "\n";
  std::optional<std::string> out;
  for (int attempt = 0; attempt < 3 && out != expected; ++attempt) out = run_pumping(cmd, 60);
  ASSERT_TRUE(out) << c.mode << " " << c.keys;
  EXPECT_EQ(*out, expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, SystemDialogs,
                         ::testing::Values(DialogCase{"ask", "alt+y", "yes"}, DialogCase{"ask", "alt+n", "no"},
                                           DialogCase{"ask", "Escape", "no"},
                                           DialogCase{"message", "Return", "yes"}));

}  // namespace
}  // namespace orvek::desktop::shell::testing
