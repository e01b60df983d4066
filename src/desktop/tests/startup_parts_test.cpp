// What start-up works out before any window: the system's description in the start line, the per-user folders
// after the XDG rules, the fatal dialog's text and the registry of shared objects.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "desktop/app/registry.h"
#include "desktop/app/run_app.h"
#include "desktop/app/setup.h"
#include "desktop/platform/folders.h"
#include "desktop/platform/os_info.h"

namespace orvek::desktop {
namespace {

namespace fs = std::filesystem;
using platform::OsInfo;

// The raw string needs the OS delimiter because the text itself contains a closing parenthesis
// followed by a quote, as in (bookworm)", which would end a plain raw string early.
constexpr std::string_view kDebian12 = R"OS(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
)OS";

// One row: the os-release text, the machine name and the description expected from them. An absent
// os_release means there was no such text, which is distinct from text with empty values.
struct OsCase {
  const char* what;
  std::optional<std::string> os_release;
  const char* machine;
  const char* description;
};

TEST(StartLine, DescribesTheSystemFromOsReleaseAndUname) {
  // The description is the name, the version, an edition or codename in parentheses, and the word
  // size in brackets, with unknown parts left out. In the row with broken lines, VERSION_ID="1
  // never closes its quote and BAD has no equals sign, so both are dropped and no version appears.
  // The machine weird gives no brackets, leaving just X.
  const std::vector<OsCase> cases{
      {"Debian 12", std::string(kDebian12), "x86_64", "Debian GNU/Linux 12 (bookworm) [64-bit]"},
      {"an edition and single quotes", std::string("NAME='Fedora Linux'\nVERSION_ID=39\nVARIANT=\"Server Edition\"\n"),
       "aarch64", "Fedora Linux 39 (Server Edition) [64-bit]"},
      {"no version (testing)", std::string("NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n"), "i686",
       "Debian GNU/Linux (trixie) [32-bit]"},
      {"escapes, comments, blanks, broken lines", std::string("# c\n\nNAME=\"A \\\"B\\\" \\\\C\"\nVERSION_ID=\"1\nBAD\n"),
       "x86_64", "A \"B\" \\C [64-bit]"},
      {"empty values count as unknown", std::string("NAME=\"\"\nVERSION_ID=\nVERSION_CODENAME=''\n"), "x86_64",
       "Linux [64-bit]"},
      {"no os-release at all", std::nullopt, "x86_64", "Linux [64-bit]"},
      {"a machine of unknown word size", std::string("NAME=X\n"), "weird", "X"},
  };
  for (const OsCase& c : cases) {
    const OsInfo info = platform::os_info_from(c.os_release, "Linux", c.machine);
    EXPECT_EQ(platform::os_description(info), c.description) << c.what;
    // The machine name is kept verbatim even when its word size is unknown.
    EXPECT_EQ(info.architecture, c.machine) << c.what;
  }
  const OsInfo debian = platform::os_info_from(std::string(kDebian12), "Linux", "x86_64");
  // The start line appends the architecture after the description, so both [64-bit] and x86_64
  // appear.
  EXPECT_EQ(start_line(debian), "Orvek Receiver 1.1.0 を起動した（Debian GNU/Linux 12 (bookworm) [64-bit] x86_64）");
}

// One row: the environment, the home from the user database and the two folders expected. data and
// logs are separate because one can fail while the other resolves.
struct FolderCase {
  const char* what;
  std::map<std::string, std::string> env;
  std::optional<std::string> user_home;
  std::optional<std::string> data;  // nothing: an error
  std::optional<std::string> logs;
};

TEST(Folders, FollowTheXdgRules) {
  // An absolute XDG variable wins, then an absolute HOME, then the user database; relative or
  // empty values count as unset at each step. In the last row no home exists, yet /s alone is
  // enough for the log folder while the data folder fails.
  const std::vector<FolderCase> cases{
      {"both set", {{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_STATE_HOME", "/x/s"}, {"HOME", "/h"}}, "/p",
       "/x/c/jp.orvek.receiver", "/x/s/jp.orvek.receiver/logs"},
      {"defaults under HOME", {{"HOME", "/home/u"}}, "/p", "/home/u/.config/jp.orvek.receiver",
       "/home/u/.local/state/jp.orvek.receiver/logs"},
      {"relative and empty values are passed over",
       {{"XDG_CONFIG_HOME", "rel/c"}, {"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, std::nullopt,
       "/h/.config/jp.orvek.receiver", "/h/.local/state/jp.orvek.receiver/logs"},
      {"no HOME: the user database", {}, "/var/lib/u", "/var/lib/u/.config/jp.orvek.receiver",
       "/var/lib/u/.local/state/jp.orvek.receiver/logs"},
      {"a relative HOME is no home", {{"HOME", "h"}}, "/p", "/p/.config/jp.orvek.receiver",
       "/p/.local/state/jp.orvek.receiver/logs"},
      {"no home anywhere", {{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
      {"only the log folder set", {{"XDG_STATE_HOME", "/s"}}, std::nullopt, std::nullopt,
       "/s/jp.orvek.receiver/logs"},
  };
  for (const FolderCase& c : cases) {
    platform::FolderSources s;
    // Stands in for the process environment, so the test does not depend on the real one. An unset
    // name gives nullopt and a set but empty one gives "", which keeps the two cases apart.
    s.env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    s.user_home = [&c] { return c.user_home; };
    auto data = platform::app_data_folder(kAppIdentifier, s);
    auto logs = platform::app_log_folder(kAppIdentifier, s);
    if (c.data) {
      ASSERT_TRUE(data) << c.what << ": " << data.error();
      EXPECT_EQ(data->string(), *c.data) << c.what;
    } else {
      ASSERT_FALSE(data) << c.what << ": " << data->string();
      // The error has to name the variable that would have supplied the folder; the rest of its
      // wording is left free.
      EXPECT_NE(data.error().find("XDG_CONFIG_HOME"), std::string::npos) << data.error();
    }
    if (c.logs) {
      ASSERT_TRUE(logs) << c.what << ": " << logs.error();
      EXPECT_EQ(logs->string(), *c.logs) << c.what;
    } else {
      EXPECT_FALSE(logs) << c.what;
    }
  }
}

TEST(Folders, TheResourceFolderHoldsTheRunningExecutable) {
  // Uses the real system sources, so it holds only while the test binary is called
  // orvek_desktop_tests and lies directly in the returned folder.
  auto folder = platform::resource_folder(platform::system_folder_sources());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::exists(*folder / "orvek_desktop_tests")) << folder->string();

  platform::FolderSources broken;
  // Only the executable source is set, and its error must come back unchanged.
  broken.executable = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("なし")); };
  auto failed = platform::resource_folder(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "なし");
}

TEST(FatalDialog, PutsTheLoadersTextBetweenTheTwoSentences) {
  // The loader's text stands between the two sentences with a blank line on either side; the
  // adjacent literals join into one string.
  EXPECT_EQ(tables_fatal_text("/a/orv-std-stations.csv: 3 行目: 駅名がない"),
            "対応表の CSV を読めないので起動できません。\n\n/a/orv-std-stations.csv: 3 行目: 駅名がない\n\n"
            "ファイルを直してから、もう一度起動してください。");
}

TEST(LogSettings, TheFileIsOrvekReceiverInTheLogFolderAtFiveMebibytesKeepingTwo) {
  const log::LogFileConfig c = log_file_config("/s/jp.orvek.receiver/logs");
  EXPECT_EQ(c.folder, fs::path("/s/jp.orvek.receiver/logs"));
  EXPECT_EQ(c.base_name, "orvek-receiver");
  // 5 × 1024 × 1024 = 5,242,880 bytes.
  EXPECT_EQ(c.max_bytes, 5'242'880u);
  EXPECT_EQ(c.keep, 2u);
  EXPECT_EQ(c.zone, TimeZone::system());
}

TEST(Plugins, SevenInTheShellsOrder) {
  RunOptions options;
  std::vector<std::string> names;
  for (const Plugin& p : shell_plugins(options)) names.push_back(p.name);
  // Comparing whole vectors checks the order as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"dialog", "fs", "opener", "clipboard", "log", "updater", "process"}));
}

TEST(Registry, KeepsOneObjectPerTypeInOrderAndReleasesTheLastFirst) {
  // The destructors of A and B write here through a raw pointer, so this list must be declared
  // before the registry and the objects and outlive them.
  std::vector<std::string> released;
  struct A {
    explicit A(std::vector<std::string>* o) : out(o) {}
    std::vector<std::string>* out;
    ~A() { out->push_back("A"); }
  };
  struct B {
    explicit B(std::vector<std::string>* o) : out(o) {}
    std::vector<std::string>* out;
    ~B() { out->push_back("B"); }
  };
  Registry r;
  auto a = std::make_shared<A>(&released);
  EXPECT_TRUE(r.manage(a));
  // The refused object gets its own list, so its destruction does not show up in released.
  std::vector<std::string> refused;
  // The temporary pointer dies at the end of this statement. If the registry had kept a copy, the
  // object would still be alive and refused would be empty on the next line.
  EXPECT_FALSE(r.manage(std::make_shared<A>(&refused)));
  EXPECT_EQ(refused, std::vector<std::string>{"A"});  // the second one was never kept
  EXPECT_TRUE(r.manage(std::make_shared<B>(&released)));
  EXPECT_EQ(r.get<A>(), a);
  // Asking for a type that was never added gives null, not an error.
  EXPECT_EQ(r.get<int>(), nullptr);
  EXPECT_EQ(r.types(), (std::vector<std::type_index>{typeid(A), typeid(B)}));
  // Drops the test's own reference so that the registry holds the last one. Without this, A would
  // survive clear() and released would hold only B.
  a.reset();
  r.clear();
  // A was added first and B second, so release runs in reverse: B, then A.
  EXPECT_EQ(released, (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace orvek::desktop
