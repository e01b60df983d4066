// The set-up hook in a real shell with a window open: what it registers and starts, the warnings about tables,
// the audio thread that cannot start, the fatal path of unreadable tables, and an application event sent right
// after it returns reaching the window's page.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "app_core/app_state.h"
#include "audio_out/fake_host.h"
#include "audio_out/output_commands.h"
#include "audio_out/output_worker.h"
#include "base/build_paths.h"
#include "base/log.h"
#include "commands/console_host.h"
#include "desktop/app/app.h"
#include "desktop/app/setup.h"
#include "desktop/commands/subscription.h"
#include "desktop/update/settings.h"
#include "harness.h"
#include "program/web_parts.h"

namespace orvek::desktop::shell::testing {
namespace {

namespace fs = std::filesystem;

// A resource folder made from the shipped presets and tables, an empty home for the data folder, and the seams
// that point the set-up at them.
class SetupFixture : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so parallel runs don't share one;
  // whatever an earlier run left under the same name is removed first.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("orvek-setup-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(resources());
    // Copies, so that a test can break or add a table without touching the source tree. The tables
    // change name on the way: data/tables becomes resources/data.
    fs::copy(fs::path(build_paths::source_dir) / "data/presets", resources() / "presets", fs::copy_options::recursive);
    fs::copy(fs::path(build_paths::source_dir) / "data/tables", resources() / "data", fs::copy_options::recursive);
    // Only the parent is made. The application's own folder below it doesn't exist yet when the
    // set-up starts.
    fs::create_directories(root_ / "config");
    auto rt = TaskRuntime::start({.name = "setup-rt", .worker_threads = 2});
    ASSERT_TRUE(rt) << rt.error();
    runtime_ = std::move(*rt);
    // The page is open before the set-up runs, so an event forwarded right after it has a window
    // to reach.
    open_fixture("main", "Orvek set-up main");
    app_ = std::make_unique<App>(*harness().shell, *runtime_, generate_context());
  }
  void TearDown() override {
    app_.reset();  // the state goes, its event channel closes, the forwarder ends
    // The App was built on this runtime, so the runtime goes second.
    runtime_.reset();
    close_and_wait("main");
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the tear-down.
    fs::remove_all(root_, ec);
  }

  fs::path resources() const { return root_ / "resources"; }
  // Where the set-up is expected to put its files, given the XDG_CONFIG_HOME answered in seams().
  fs::path data_folder() const { return root_ / "config" / "jp.orvek.receiver"; }

  // Several of these functions capture the fixture, so they must not be called after it is gone.
  // Tests replace single members before handing the seams over.
  SetupSeams seams() {
    SetupSeams s;
    // Every variable but XDG_CONFIG_HOME reads as unset, so the environment of the machine running
    // the tests has no influence.
    s.folders.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return (root_ / "config").string();
      return std::nullopt;
    };
    s.folders.user_home = [] { return std::optional<std::string>(); };
    // Nothing exists at this path; its folder is what matters, as the presets are expected to be
    // found beside it.
    s.folders.executable = [this]() -> std::expected<fs::path, std::string> {
      return resources() / "orvek-receiver";
    };
    // A slot that can be filled once: a second install returns false and leaves the first tables
    // in place. Tests that run the set-up repeatedly empty installed_ in between.
    s.install_tables = [this](datalink::DataTables t) {
      if (installed_) return false;
      installed_ = std::make_shared<datalink::DataTables>(std::move(t));
      return true;
    };
    s.audio_host = [host = host_] { return host; };
    // Unlike a real exit this returns, so app_setup runs on after the call and its result can be
    // checked as well as the status.
    s.exit_process = [this](int status) { exits_.push_back(status); };
    s.console = program::make_web_console;
    return s;
  }

  // Both the level and the exact target must match, so warnings from other parts don't disturb the
  // counts.
  std::vector<std::string> warnings(const log::RingSink& ring, std::string_view target) const {
    std::vector<std::string> out;
    for (const log::Record& r : ring.records())
      if (r.level == log::Level::Warn && r.target == target) out.push_back(r.text);
    return out;
  }

  fs::path root_;
  std::unique_ptr<TaskRuntime> runtime_;
  std::unique_ptr<App> app_;
  std::shared_ptr<audio_out::FakeHost> host_ = std::make_shared<audio_out::FakeHost>();
  std::shared_ptr<datalink::DataTables> installed_;
  std::vector<int> exits_;
};

TEST_F(SetupFixture, RegistersTheStateAndAudioOutputAndForwardsAnEventSentRightAfter) {
  log::RingSink ring;
  std::size_t heard = 0;
  // The shell's own listener is registered before the set-up, to show that an event reaches it as
  // well as the page.
  const auto id = harness().shell->listen("config_changed", [&](std::string_view payload) {
    ++heard;
    EXPECT_EQ(payload, "null");
  });
  auto done = app_setup(*app_, seams());
  ASSERT_TRUE(done) << done.error();
  auto state = app_->registry().get<app::AppState>();
  ASSERT_TRUE(state);
  // Nothing is pumped between the return of app_setup and this send, so the forwarder's
  // subscription must already exist by then.
  state->send_event(app::AppEvent::ConfigChanged);  // before any other event is handled

  auto page = wait_report("main", "config_changed");
  ASSERT_TRUE(page) << "the page never heard config_changed";
  EXPECT_TRUE(page->is_null());
  EXPECT_TRUE(pump_until([&] { return heard == 1; }));
  // The listener refers to the local `heard`, so it is removed before the test ends.
  harness().shell->unlisten(id);

  // Compared as a sequence, so a change in the order of the types fails here just as a missing one
  // does.
  EXPECT_EQ(app_->registry().types(),
            (std::vector<std::type_index>{typeid(update::UpdateState), typeid(::orvek::commands::ConsoleHost),
                                          typeid(app::AppState), typeid(commands::Subscription),
                                          typeid(audio_out::AudioOutput)}));
  EXPECT_EQ(state->config_path(), data_folder() / "config.json");
  EXPECT_EQ(app_->registry().get<update::UpdateState>()->settings_path, data_folder() / "update.json");
  EXPECT_EQ(state->builtin_presets_dir(), resources() / "presets");
  ASSERT_TRUE(installed_);
  EXPECT_TRUE(installed_->sets.contains("orv-std"));
  EXPECT_TRUE(exits_.empty());

  const auto start = ring.texts("orvek_app");
  ASSERT_FALSE(start.empty());
  // The start line must come first under its target. Only its beginning and its closing bracket
  // are fixed; what stands between the brackets is free.
  EXPECT_TRUE(start.front().starts_with("Orvek Receiver 1.1.0 を起動した（")) << start.front();
  EXPECT_TRUE(start.front().ends_with("）")) << start.front();
  EXPECT_TRUE(warnings(ring, kEngineLogTarget).empty());
  // The audio worker runs: an unknown device is refused by the worker itself, not by a closed queue.
  auto output = app_->registry().get<audio_out::AudioOutput>();
  ASSERT_TRUE(output);
  auto picked = audio_out::audio_output_select(*output, "alsa:none");
  ASSERT_FALSE(picked);
  // Some error is expected, but not the one a stopped worker gives. The test with the failing
  // spawner expects exactly that one.
  EXPECT_NE(picked.error(), audio_out::kWorkerStopped);
}

// One disturbance of the folders and the warning it causes. arrange runs after the previous case's
// traces are removed and before app_setup.
struct WarningCase {
  const char* what;
  std::function<void(const fs::path& resources, const fs::path& data)> arrange;
  const char* warning;  // the one warning expected, from its start
};

TEST_F(SetupFixture, TablesThatCannotAllBeReadGiveOneWarningEachAndStartUpGoesOn) {
  const std::vector<WarningCase> cases{
      {"a CSV named without a hyphen",
       [](const fs::path& res, const fs::path&) { std::ofstream(res / "data" / "stations.csv") << "code,name\n"; },
       "対応表として読まなかった CSV（名前が <接頭辞>-<表名>.csv の形ではない）: "},
      {"a user tables folder that is a file",
       [](const fs::path&, const fs::path& data) {
         // The loop has just removed the data folder, so it is made here before a plain file takes
         // the place of its tables folder.
         fs::create_directories(data);
         std::ofstream(data / "data") << "not a folder\n";
       },
       "自分用の対応表のフォルダを読めないので、同梱の対応表だけを使う: "},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts clean: a leftover CSV or user file would add a second warning, and a filled
    // slot would refuse the tables.
    fs::remove(resources() / "data" / "stations.csv");
    fs::remove_all(data_folder());
    installed_.reset();
    c.arrange(resources(), data_folder());
    // A fresh App for each case, so the registry checks below can't be met by what an earlier
    // set-up registered.
    App app(*harness().shell, *runtime_, generate_context());
    log::RingSink ring;
    auto done = app_setup(app, seams());
    ASSERT_TRUE(done) << done.error();
    const auto w = warnings(ring, kEngineLogTarget);
    ASSERT_EQ(w.size(), 1u) << (w.empty() ? "" : w.back());
    EXPECT_TRUE(w[0].starts_with(c.warning)) << w[0];
    EXPECT_TRUE(app.registry().get<app::AppState>());
    EXPECT_TRUE(app.registry().get<audio_out::AudioOutput>());
    ASSERT_TRUE(installed_);
    // The shipped tables are still installed in spite of the warning.
    EXPECT_TRUE(installed_->sets.contains("orv-std"));
  }
  // The file left out is named.
  fs::remove_all(data_folder());
  // The second case deleted this CSV, so it is written again; with the data folder removed too, it
  // is the only cause of a warning.
  std::ofstream(resources() / "data" / "stations.csv") << "code,name\n";
  installed_.reset();
  App app(*harness().shell, *runtime_, generate_context());
  log::RingSink ring;
  ASSERT_TRUE(app_setup(app, seams()));
  const auto w = warnings(ring, kEngineLogTarget);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("stations.csv"), std::string::npos) << w[0];
}

TEST_F(SetupFixture, AnAudioThreadThatCannotStartLeavesEveryOtherStepDone) {
  log::RingSink ring;
  SetupSeams s = seams();
  // Never runs the function it is given, so no audio thread exists and the text returned here must
  // turn up in the log.
  s.audio_spawner = [](std::string_view, std::move_only_function<void()>) -> std::expected<Joinable, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  auto done = app_setup(*app_, std::move(s));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(ring.texts("orvek_audio_out::device::imp"),
            std::vector<std::string>{"音声の出力のスレッドを起こせない: Resource temporarily unavailable"});
  // The same list as after a normal start: AudioOutput is registered even without its thread.
  EXPECT_EQ(app_->registry().types(),
            (std::vector<std::type_index>{typeid(update::UpdateState), typeid(::orvek::commands::ConsoleHost),
                                          typeid(app::AppState), typeid(commands::Subscription),
                                          typeid(audio_out::AudioOutput)}));
  // Commands are accepted and find the worker gone.
  auto picked = audio_out::audio_output_select(*app_->registry().get<audio_out::AudioOutput>(), "alsa:x");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), audio_out::kWorkerStopped);
  // The forwarding after the audio step still runs.
  app_->registry().get<app::AppState>()->send_event(app::AppEvent::PresetsChanged);
  EXPECT_TRUE(wait_report("main", "presets_changed"));
}

// One way for the tables step to fail. break_table spoils a shipped file on disk, slot_filled
// makes the install seam refuse readable tables.
struct FatalCase {
  const char* what;
  bool break_table;
  bool slot_filled;
  const char* error_start;  // the loader's text or the slot's
};

// The failure has to show in four places: the returned error, the exit status, a single log line
// and a single dialog.
TEST_F(SetupFixture, UnreadableTablesShowTheDialogAndEndWithStatusOneLeavingTheRestUndone) {
  const std::vector<FatalCase> cases{
      {"a broken shipped table", true, false, "対応表を読めません: "},
      {"the table slot filled already", false, true, "対応表を読めません: 対応表は既に初期化されています"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path stations = resources() / "data" / "orv-std-stations.csv";
    const fs::path shipped = fs::path(build_paths::source_dir) / "data/tables/orv-std-stations.csv";
    if (c.break_table) std::ofstream(stations) << "bad,header\n";
    // An empty DataTables is enough to fill the slot, since the install seam only looks at whether
    // the pointer is set.
    installed_ = c.slot_filled ? std::make_shared<datalink::DataTables>() : nullptr;
    exits_.clear();
    // The harness's dialogs outlive a single case, so only the growth by one is checked, not the
    // total.
    const std::size_t asked_before = harness().dialogs->asked().size();
    App app(*harness().shell, *runtime_, generate_context());
    log::RingSink ring;
    auto done = app_setup(app, seams());
    ASSERT_FALSE(done);
    // Exactly one exit request, with status 1; a second call would make the vector longer and
    // fail.
    EXPECT_EQ(exits_, std::vector<int>{1});
    std::vector<std::string> errors;
    for (const log::Record& r : ring.records())
      if (r.level == log::Level::Error && r.target == "orvek_app") errors.push_back(r.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.error_start)) << errors[0];
    if (c.break_table) {
      EXPECT_NE(errors[0].find("orv-std-stations.csv"), std::string::npos) << errors[0];
    }

    const auto asked = harness().dialogs->asked();
    ASSERT_EQ(asked.size(), asked_before + 1);
    ASSERT_EQ(asked.back().kind, ScriptedDialogs::Kind::message);
    const auto& m = std::get<MessageOptions>(asked.back().request);
    EXPECT_EQ(m.title, "Orvek Receiver");
    EXPECT_EQ(m.kind, MessageKind::error);
    // Cuts the log line's prefix to get the bare reason. For the filled slot "対応表を読めません:
    // 対応表は既に初期化されています" leaves "対応表は既に初期化されています". Both size() and substr() count bytes, so the
    // Japanese text is cut at the right place.
    const std::string loader_text = errors[0].substr(std::string("対応表を読めません: ").size());
    EXPECT_EQ(m.message, tables_fatal_text(loader_text));

    // Nothing at all is registered, so the tables must be settled before the first registration.
    EXPECT_TRUE(app.registry().types().empty());
    // The next case needs readable tables to get as far as the filled slot.
    if (c.break_table) fs::copy_file(shipped, stations, fs::copy_options::overwrite_existing);
  }
}

TEST_F(SetupFixture, AnUnresolvableDataFolderIsTheSetUpsErrorWithNothingRegistered) {
  SetupSeams s = seams();
  // With user_home already empty in seams(), dropping XDG_CONFIG_HOME too leaves nothing to derive
  // the data folder from.
  s.folders.env = [](const char*) { return std::optional<std::string>(); };
  auto done = app_setup(*app_, std::move(s));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("ホームフォルダが分からない"), std::string::npos) << done.error();
  EXPECT_TRUE(app_->registry().types().empty());
  // The set-up stops before the tables are installed, and this failure is only returned: no exit
  // is requested, unlike with unreadable tables.
  EXPECT_FALSE(installed_);
  EXPECT_TRUE(exits_.empty());
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
