// The five update commands as the page calls them: through the dispatcher, on the task runtime, against the
// local release server, with the progress records caught on the page's channel.
#include "desktop/update/commands/update_commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/write.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/invocation.h"
#include "desktop/update/minisign.h"
#include "desktop/update/tests/release_fixture.h"

namespace orvek::desktop::update {
namespace {

namespace fs = std::filesystem;
using testing::Entry;

// Stands in for the page's end of the channel and keeps what was sent in order. A record is kept
// even when the page counts as gone and send() answers false, so a test can still look at what the
// page would have missed.
class PageChannel : public shell::Channel {
 public:
  bool send(std::string json) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(json);
    return !gone_;
  }
  bool alive() const override { return !gone_; }
  // Gives a copy made under the lock, so the caller can walk it while further records arrive.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Set it between calls only: a running command may read it, and the lock does not cover the
  // write.
  bool gone_ = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// A command's outcome with its JSON as text. Comparison is by exact text, so key order and spacing
// count.
struct Answer {
  bool ok;
  std::string json;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "rejected ") << a.json; }
Answer ok(std::string j) { return {true, std::move(j)}; }
// Errors reach the page as JSON strings, so the expected text is quoted and escaped in the same
// way.
Answer refused(std::string_view text) { return {false, json::write_compact(json::Value(text))}; }

// Drives the commands from outside: call() builds an invocation, the handler passes it on, and the
// answer comes back through a promise. Exit requests and started installers are collected in
// lists, and the candidates and settings path stay in one shared state, so a test can look at what
// a command left behind.
class UpdateCommands : public testing::ReleaseFixture {
 protected:
  UpdateCommands() {
    auto started = TaskRuntime::start({});
    if (!started) throw std::runtime_error(started.error());
    // rebuild() hands the runtime's raw pointer to the handler, so the runtime must be in place
    // first.
    runtime = std::move(*started);
    // Records the exit code instead of ending the test program.
    env.exit_program = [this](int code) { exits.push_back(code); };
    env.installer_started = [this](pid_t pid) { installers.push_back(pid); };
    rebuild();
  }
  ~UpdateCommands() override {
    // The lists that the callbacks fill are declared after the runtime and so destroyed before it;
    // shutting down here comes before both. The installers are then waited for, so none stays
    // behind as a zombie.
    runtime->shutdown();
    for (pid_t p : installers) ::waitpid(p, nullptr, 0);
  }
  // The handler over the current `env` and the one update state.
  void rebuild() {
    // Needed after each change to env. The state is shared and not made anew, so remembered
    // candidates survive a rebuild.
    auto updates = std::make_shared<Updates>();
    updates->state = state;
    updates->env = env;
    commands::CommandContext ctx;
    ctx.runtime = runtime.get();
    ctx.updates = std::move(updates);
    handler = commands::make_invoke_handler(std::move(ctx));
  }

  Answer call(std::string name, std::string_view args = "{}") {
    // The callback shares ownership of the promise, so it stays valid whichever side finishes
    // last. The wait below has no time limit: a command that does not answer hangs the test. The
    // arguments must be valid JSON, as the parse result is not checked.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    shell::Invocation inv(
        std::move(name), *json::parse(args), "main",
        [promise](shell::Answer a) {
          auto& j = std::get<shell::JsonAnswer>(a);
          promise->set_value({j.ok, j.json});
        },
        [this](std::uint64_t id) -> std::shared_ptr<shell::Channel> { return id == 7 ? channel : nullptr; });
    EXPECT_TRUE(handler(inv));
    return answer.get();
  }
  Answer check(std::string_view mode) { return call("update_check", "{\"mode\":\"" + std::string(mode) + "\"}"); }
  // Channel 7 is the one id that call() resolves to the page's channel; any other gives null.
  Answer install(std::string_view mode) {
    return call("update_install", "{\"mode\":\"" + std::string(mode) + "\",\"onEvent\":{\"__orvek_channel\":7}}");
  }
  // A failed assertion leaves only this helper, not the test that called it.
  void set_beta(bool on) { ASSERT_EQ(call("set_update_beta", on ? R"({"beta":true})" : R"({"beta":false})"), ok("null")); }

  std::unique_ptr<TaskRuntime> runtime;
  // The data folder is not created here, so the first save has to make it.
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>(work.path() / "data" / "update.json");
  shell::InvokeHandler handler;
  std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
  std::vector<int> exits;
  std::vector<pid_t> installers;
};

TEST_F(UpdateCommands, SettingsViewAndBetaChoice) {
  EXPECT_EQ(call("update_settings"), ok(R"({"beta":false,"current_prerelease":false,"configured":true})"));
  EXPECT_EQ(call("updater_configured"), ok("true"));
  set_beta(true);  // the data folder does not exist yet
  EXPECT_EQ(testing::slurp(state->settings_path), R"({"beta":true})");
  EXPECT_EQ(call("update_settings"), ok(R"({"beta":true,"current_prerelease":false,"configured":true})"));
  EXPECT_EQ(call("set_update_beta", R"({"beta":"yes"})"),
            refused("invalid args `beta` for command `set_update_beta`: invalid type: string \"yes\", expected a "
                    "boolean"));
  EXPECT_EQ(call("set_update_beta", "{}"), refused("command set_update_beta missing required key beta"));

  // The new handler sees a pre-release version and an empty endpoint list, while beta stays true
  // because it is read from the same file.
  env.current_version = "1.2.0-beta.1";
  env.section = *json::parse(R"({"endpoints":[],"pubkey":"x"})");
  rebuild();
  EXPECT_EQ(call("update_settings"), ok(R"({"beta":true,"current_prerelease":true,"configured":false})"));
  EXPECT_EQ(call("updater_configured"), ok("false"));
  EXPECT_EQ(check("normal"), ok("null"));  // no endpoint: nothing asked

  // A folder where the file should be: the write fails and says why.
  fs::remove(state->settings_path);
  fs::create_directories(state->settings_path / "x");
  Answer a = call("set_update_beta", R"({"beta":false})");
  EXPECT_FALSE(a.ok);
  // Only the start is compared, since the rest is the system's own text; the leading quote belongs
  // to the JSON string.
  EXPECT_TRUE(a.json.starts_with("\"更新の設定を保存できません: ")) << a.json;
}

// With beta on, the higher of the two offers wins: 1.3.0-beta.1 beats 1.2.0, but 1.3.0 beats
// 1.3.0-beta.2, since a release is above its own pre-releases. With beta off, the beta manifest
// has no say.
TEST_F(UpdateCommands, NormalModeChoosesBetweenTheTwoLines) {
  const struct {
    std::string_view regular, beta;
    bool beta_on;
    std::string_view offered;
    bool prerelease;
  } cases[] = {
      {"1.2.0", "1.3.0-beta.1", true, "1.3.0-beta.1", true},
      {"1.3.0", "1.3.0-beta.2", true, "1.3.0", false},
      {"1.3.0", "1.3.0", true, "1.3.0", false},
      {"1.2.0", "1.3.0-beta.1", false, "1.2.0", false},
  };
  for (const auto& c : cases) {
    release("latest.json", c.regular, "regular");
    release("beta.json", c.beta, "beta");
    set_beta(c.beta_on);
    // In the case with 1.3.0 on both lines this expects "regular", which shows that a tie goes to
    // the regular line.
    const std::string notes = std::string(c.offered) == std::string(c.regular) ? "regular" : "beta";
    EXPECT_EQ(check("normal"), ok(fmt::format(R"({{"version":"{}","notes":"{}","prerelease":{}}})", c.offered, notes,
                                              c.prerelease ? "true" : "false")))
        << c.regular << " / " << c.beta;
    ASSERT_TRUE(state->pending.get());
    EXPECT_EQ(state->pending.get()->version, c.offered);
    // Each mode remembers its candidate in its own slot, so a normal check leaves the stable one
    // empty.
    EXPECT_FALSE(state->pending_stable.get());
  }
}

TEST_F(UpdateCommands, BetaFailureIsNoCandidateRegularFailureFailsTheCheck) {
  set_beta(true);
  release("latest.json", "1.2.0", std::nullopt);  // no notes
  testing::put(server.www() / "beta.json", "not json");
  // Created before the check so that it catches what the check logs.
  log::RingSink logs;
  EXPECT_EQ(check("normal"), ok(R"({"version":"1.2.0","notes":"","prerelease":false})"));
  EXPECT_EQ(logs.texts(kLogTarget),
            std::vector<std::string>{"ベータの案内を取得できない（候補なしとして扱う）: Could not fetch a valid release "
                                     "JSON from the remote"});

  release("beta.json", "1.3.0-beta.1");
  // This is valid JSON but names no version, and it is refused with the same text as a broken
  // file. The good beta offer does not make up for it.
  testing::put(server.www() / "latest.json", "{}");
  EXPECT_EQ(check("normal"), refused("Could not fetch a valid release JSON from the remote"));
  EXPECT_EQ(state->pending.get()->version, "1.2.0");  // the failed check left the slot

  // The regular line has nothing newer: the slot empties.
  release("latest.json", "1.1.0");
  // Beta has to be off here, or the 1.3.0-beta.1 still on the server would be offered.
  set_beta(false);
  EXPECT_EQ(check("normal"), ok("null"));
  EXPECT_FALSE(state->pending.get());
}

TEST_F(UpdateCommands, StableModeAndEndpointRules) {
  release("latest.json", "1.1.0");
  env.current_version = "1.2.0-beta.1";
  rebuild();
  // Stable mode offers 1.1.0 to a running 1.2.0-beta.1 although it is the lower version: this is
  // the way back from a pre-release.
  EXPECT_EQ(check("stable"), ok(R"({"version":"1.1.0","notes":"notes","prerelease":false})"));
  EXPECT_EQ(state->pending_stable.get()->version, "1.1.0");
  EXPECT_FALSE(state->pending.get());

  env.current_version = "1.1.0";
  rebuild();
  // The running version is already the one on the stable line, so nothing is offered and the
  // earlier candidate is cleared.
  EXPECT_EQ(check("stable"), ok("null"));
  EXPECT_FALSE(state->pending_stable.get());

  env.section = section("http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json");
  rebuild();
  EXPECT_EQ(check("normal"), refused("The configured updater endpoint must use a secure protocol like `https`."));
  EXPECT_EQ(check("fast"),
            refused("invalid args `mode` for command `update_check`: unknown variant `fast`, expected `normal` or "
                    "`stable`"));
}

TEST_F(UpdateCommands, InstallDownloadsWithProgressThenStartsTheInstaller) {
  // No check has run yet, so the installation is refused before any record is sent.
  EXPECT_EQ(install("normal"), refused(kNoCandidateText));
  EXPECT_TRUE(channel->sent().empty());

  const fs::path argv_file = work.path() / "argv.json";
  ::setenv("ORVEK_TEST_ARGV_FILE", argv_file.c_str(), 1);
  // The installer is a script that writes its own arguments to the file named in the environment,
  // which it inherits from the test. The long run of # is a Python comment: it makes the download
  // larger without changing what the script does.
  const std::string installer =
      "#!/usr/bin/python3\nimport json, os, sys\n"
      "with open(os.environ['ORVEK_TEST_ARGV_FILE'], 'w') as f:\n    json.dump(sys.argv, f)\n" +
      std::string(100'000, '#') + "\n";
  const std::string sig = payload("setup.bin", installer);
  manifest("latest.json", "1.2.0", "n", {{"linux-x86_64", server.url("setup.bin"), sig}});
  ASSERT_TRUE(check("normal").ok);
  EXPECT_EQ(install("stable"), refused(kNoCandidateText));  // the other mode's slot is empty

  channel->gone_ = true;  // a page that went away loses the records, not the installation
  EXPECT_EQ(install("normal"), ok("null"));
  // Success asks the program to exit with code 0, which the fixture only records.
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_EQ(installers.size(), 1u);
  ::waitpid(installers[0], nullptr, 0);
  // This installer has just been waited for, so that its file is complete before it is read;
  // clearing the list keeps the destructor from waiting for it again.
  installers.clear();
  auto argv = json::parse(testing::slurp(argv_file));
  ASSERT_TRUE(argv && argv->is_array());
  // Argument 1 is the install mode, here the default that section() writes.
  EXPECT_EQ(json::write_compact(argv->as_array()[1]), "\"passive\"");
  ::unsetenv("ORVEK_TEST_ARGV_FILE");

  const std::vector<std::string> sent = channel->sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), fmt::format(R"({{"event":"started","total":{}}})", installer.size()));
  EXPECT_EQ(sent.back(), R"({"event":"finished"})");
  std::uint64_t sum = 0;
  // Skips the first and last records. The chunks in between are increments and not running totals,
  // so their sum must equal the installer's size.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    auto v = json::parse(sent[i]);
    ASSERT_TRUE(v) << sent[i];
    ASSERT_EQ(json::write_compact(*v->find("event")), "\"progress\"") << sent[i];
    sum += v->find("chunk")->as_u64();
  }
  EXPECT_EQ(sum, installer.size());
}

TEST_F(UpdateCommands, InstallFailuresKeepOrRestoreTheBetaSetting) {
  const std::string junk = "not a program";
  // The signature is genuine although the content cannot be run, so this payload passes
  // verification and fails only when it is started.
  const std::string good_sig = payload("junk.bin", junk);
  const std::string foreign_sig = payload("foreign.bin", junk, &other);
  // The tests write update.json directly, and that does not create its folder.
  fs::create_directories(state->settings_path.parent_path());

  // Another key: the whole body arrives, then the check refuses it; update.json untouched.
  env.current_version = "1.2.0-beta.1";
  rebuild();
  manifest("latest.json", "1.1.0", "n", {{"linux-x86_64", server.url("unsized/foreign.bin"), foreign_sig}});
  ASSERT_TRUE(check("stable").ok);
  // The extra key is a marker: saving writes beta alone, so any rewrite of the file would lose it.
  testing::put(state->settings_path, R"({"beta":true,"kept":1})");
  log::RingSink logs;
  EXPECT_EQ(install("stable"), refused(kKeyMismatchText));
  std::vector<std::string> sent = channel->sent();
  ASSERT_GE(sent.size(), 3u);
  // The server sends this path without a length, so the total is null.
  EXPECT_EQ(sent.front(), R"({"event":"started","total":null})");
  // "finished" marks the end of the download, not success: it is sent even though the signature is
  // then refused.
  EXPECT_EQ(sent.back(), R"({"event":"finished"})");
  EXPECT_EQ(testing::slurp(state->settings_path), R"({"beta":true,"kept":1})");
  EXPECT_EQ(logs.texts(kLogTarget),
            (std::vector<std::string>{"更新を入れる: 1.2.0-beta.1 → 1.1.0",
                                      std::string("更新のインストールに失敗: ") + std::string(kKeyMismatchText)}));

  // An installer that cannot start: beta switched off for it and on again afterwards; the candidate is kept, so
  // the installation can be tried again without a new check.
  manifest("latest.json", "1.1.0", "n", {{"linux-x86_64", server.url("junk.bin"), good_sig}});
  ASSERT_TRUE(check("stable").ok);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Answer a = install("stable");
    EXPECT_EQ(a, refused("Failed to start the installer: Exec format error (os error 8)"));
    EXPECT_TRUE(load_update_settings(state->settings_path));
    // The file is now the plain saved form, which shows that it was written again with beta back
    // on. The second round succeeds in this too, without a new check.
    EXPECT_EQ(testing::slurp(state->settings_path), R"({"beta":true})");
  }
  EXPECT_TRUE(exits.empty());

  // Stable with beta off: read, not rewritten. Normal with beta on: not rewritten either.
  testing::put(state->settings_path, R"({"beta":false,"kept":2})");
  EXPECT_FALSE(install("stable").ok);
  EXPECT_EQ(testing::slurp(state->settings_path), R"({"beta":false,"kept":2})");
  // Normal mode offers only newer versions, so the running one is lowered below 1.1.0.
  env.current_version = "1.0.0";
  rebuild();
  testing::put(state->settings_path, R"({"beta":true,"kept":3})");
  ASSERT_TRUE(check("normal").ok);
  EXPECT_FALSE(install("normal").ok);
  EXPECT_EQ(testing::slurp(state->settings_path), R"({"beta":true,"kept":3})");

  // A missing release.
  manifest("latest.json", "1.1.0", "n", {{"linux-x86_64", server.url("status/404"), good_sig}});
  // The check passes because it reads only the manifest; the missing file shows up when the
  // download starts.
  ASSERT_TRUE(check("normal").ok);
  EXPECT_EQ(install("normal"), refused("Download request failed with status: 404"));
}

}  // namespace
}  // namespace orvek::desktop::update
