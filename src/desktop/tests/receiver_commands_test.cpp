// The receiver commands through the handler the shell calls, over a real application state and engine: the
// argument texts, the configuration and patch replies with config.json and "config_changed", restart and stop
// with the TCP sink, and the IQ-recording and playback commands on a recording the test-signal generator made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/engine_calls.h"
#include "app_core/ops.h"
#include "app_core/tests/app_fixture.h"
#include "base/build_paths.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/task.h"
#include "config/read.h"
#include "config/write.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/tests/command_harness.h"
#include "engine/events.h"
#include "engine/tests/session_fixtures.h"
#include "sdr/cu8.h"

namespace orvek::desktop::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::call_task;
using testing::PageAnswer;
using testing::rejected_text;
using testing::resolved;
using testing::start_call;
namespace fs = std::filesystem;

// ---- the rig ----

// Every engine call counted, each passed on to the engine's own; `throw_next` makes the next one break off.
struct CallLog {
  // Both fields are atomic, so the test can read the count and set the switch whatever thread the
  // engine call runs on.
  std::atomic<int> calls{0};
  std::atomic<bool> throw_next{false};
};

// Wraps the engine's own calls. The four that act on receivers or configuration (apply_config,
// apply_patch, set_iq_recording, cu8_control) pass through note() first; current_config and
// set_presets go straight to the inner object, so they are neither counted nor broken off. The log
// is shared because the wrapper itself is handed over to the application state.
class CountingCalls : public app::EngineCalls {
 public:
  CountingCalls(std::unique_ptr<app::EngineCalls> inner, std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine& e, config::AppConfig c) override {
    // Comes before the inner call, so a call that is made to break off throws before the engine
    // has been touched.
    note();
    return inner_->apply_config(e, std::move(c));
  }
  void apply_patch(engine::Engine& e, std::string_view id, const app::RadioPatch& p) override {
    note();
    inner_->apply_patch(e, id, p);
  }
  config::AppConfig current_config(const engine::Engine& e) const override { return inner_->current_config(e); }
  void set_presets(engine::Engine& e, std::shared_ptr<const config::PresetList> p) override {
    inner_->set_presets(e, std::move(p));
  }
  std::expected<void, std::string> set_iq_recording(engine::Engine& e, std::string_view id, bool on) override {
    note();
    return inner_->set_iq_recording(e, id, on);
  }
  std::expected<void, std::string> cu8_control(engine::Engine& e, std::string_view id,
                                               const config::Cu8Command& c) override {
    note();
    return inner_->cu8_control(e, id, c);
  }

 private:
  void note() {
    // Counted before the throw, so a call that breaks off is in the count too.
    ++log_->calls;
    // exchange reads and clears the switch in one step, so exactly one call throws and the next
    // goes through; a test that wants two failures has to set it twice.
    if (log_->throw_next.exchange(false)) throw std::runtime_error("engine call broke off");
  }
  std::unique_ptr<app::EngineCalls> inner_;
  std::shared_ptr<CallLog> log_;
};

// One application per test: the fixture with state and runtime, a receiver for engine events, and
// the handler built over them. Members go in reverse order, so the handler and the receiver are
// gone before the fixture, and the log goes last.
struct Rig {
  explicit Rig(engine::SessionSeams session = {}) {
    app::AppSeams seams;
    seams.engine.session = std::move(session);
    // Captures its own reference to the log instead of the rig, so the counter lives as long as a
    // wrapper that uses it. The log member has its initialiser and is already there when this body
    // runs.
    seams.engine_calls = [log = log](std::shared_ptr<const config::PresetList> presets) {
      return std::make_unique<CountingCalls>(app::standin_engine_calls(std::move(presets)), log);
    };
    app = std::make_unique<app::testing::AppFixture>(std::move(seams));
    // Subscribed before the first command can be sent, so a status published while a command is
    // still being answered waits in the receiver for wait_event.
    engine_events = app::ops::subscribe(*app->state).engine;
    CommandContext ctx;
    ctx.state = app->state;
    ctx.runtime = app->runtime.get();
    handler = make_invoke_handler(std::move(ctx));
  }

  PageAnswer call(std::string name, std::string_view args = "{}") { return call_task(handler, std::move(name), args); }

  fs::path config_path() const { return app->state->config_path(); }
  // Reading takes the events away, so the number is the changes since the last reading: a test
  // that applies a configuration, reads, and then patches expects 1 and not 2. Tests that don't
  // care about earlier changes read once and drop the result.
  int config_changes() {
    int n = 0;
    for (app::AppEvent e : app->events()) n += e == app::AppEvent::ConfigChanged;
    return n;
  }

  // The next engine event of kind E that meets `want`; none within a minute fails the test.
  template <class E, class Want>
  std::optional<E> wait_event(Want want) {
    // Set once for the whole search, so a steady flow of events that don't match cannot stretch
    // the minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto e = engine_events.recv_until(deadline);
      if (!e) {
        // Lagged says that older events were dropped, not that the stream has ended, so the search
        // goes on with what is left. Other errors, the deadline among them, end it.
        if (e.error().error == BroadcastError::Lagged) continue;
        ADD_FAILURE() << "no such engine event";
        return std::nullopt;
      }
      // Events that don't match are used up on the way. Waits therefore have to follow the order
      // of publication: waiting for Running first would throw away the Opening that came before
      // it.
      if (const auto* x = std::get_if<E>(&**e); x && want(*x)) return *x;
    }
  }
  template <class Want>
  std::optional<engine::RadioStatusEvent> wait_status(std::string_view id, Want want) {
    return wait_event<engine::RadioStatusEvent>(
        [&](const engine::RadioStatusEvent& s) { return s.radio_id == id && want(s); });
  }
  // Does not look at the radio id, so it suits a rig with a single receiver.
  std::optional<engine::IqRecordingEvent> wait_iq(bool recording) {
    return wait_event<engine::IqRecordingEvent>(
        [&](const engine::IqRecordingEvent& r) { return r.recording == recording; });
  }
  // The radio statuses already published, without waiting.
  std::vector<engine::RadioStatusEvent> statuses_now() {
    std::vector<engine::RadioStatusEvent> out;
    // Goes on while there is an event or a lag and stops at the first other error, such as an
    // empty queue. With an event present the || does not evaluate e.error(), which would not be
    // valid then. Events of other kinds are thrown away, so calling this also clears the queue for
    // the next check.
    for (auto e = engine_events.try_recv(); e || e.error().error == BroadcastError::Lagged; e = engine_events.try_recv())
      if (e)
        if (const auto* s = std::get_if<engine::RadioStatusEvent>(&**e)) out.push_back(*s);
    return out;
  }
  config::RadioConfig engine_radio(const std::string& id) { return app->engine_radio(id); }
  sdr::PlaybackState playback(const std::string& id) {
    // The snapshot is taken inside with(), where the engine is at hand. The id has to name a
    // receiver that is running a cu8 playback, because entry, running and playback are followed
    // without a check.
    return app->state->engine()->with([&](engine::Engine& e, app::EngineCalls&) {
      const engine::RadioSession* entry = e.entry(id);
      return entry->running->shared().playback->control->snapshot();
    });
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::unique_ptr<app::testing::AppFixture> app;
  engine::EngineEventSender::Receiver engine_events;
  shell::InvokeHandler handler;
};

std::string config_text(const config::AppConfig& c) {
  auto text = config::to_json_text(c);
  // Throws instead of returning an empty text, so a test cannot go on with arguments it did not
  // mean to send.
  if (!text) throw std::runtime_error(text.error().message);
  return *text;
}

// Doubled braces are fmt's way to write one brace: the text {"radios":[]} becomes
// {"config":{"radios":[]}}.
std::string apply_args(const config::AppConfig& c) { return fmt::format(R"({{"config":{}}})", config_text(c)); }

// One second of the sample plan, made once per test program.
struct Recording {
  // A sample count of 0 stands for a recording that could not be made; tests that play it assert
  // on the count first.
  fs::path cu8;
  std::uint64_t samples = 0;
};
const Recording& recording() {
  // A static local is initialised once, on the first call, and later calls return the same
  // recording. The work sits in a lambda so that each failure can return early with the count
  // still 0.
  static const Recording r = [] {
    Recording out;
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the six X
    // characters.
    char pattern[] = "/tmp/orvek-deskrx-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    out.cu8 = dir / "sample.cu8";
    // The paths are quoted for the shell, so spaces in them do no harm. The generator's own output
    // is dropped; what matters is its exit status and the sample.json it leaves beside the
    // recording.
    const std::string cmd = fmt::format("'{}' --plan '{}' --out '{}' --seconds 1 >/dev/null 2>&1", build_paths::txgen,
                                        build_paths::sample_plan, out.cu8.string());
    if (std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(dir / "sample.json");
    std::stringstream text;
    text << in.rdbuf();
    // Text that does not parse, or that has no samples key, leaves the count at 0, just as a
    // failed generator does.
    if (auto v = json::parse(text.str()))
      if (const json::Value* s = v->find("samples")) out.samples = s->as_u64();
    return out;
  }();
  return r;
}

// Output goes into a folder of the fixture, so each rig writes to its own place. The file is not
// checked here; one test passes a path where nothing was made.
config::AppConfig playing_config(const app::testing::AppFixture& f, const fs::path& file) {
  config::AppConfig c;
  c.output.dir = f.dir / "out";
  config::RadioConfig r = app::testing::cu8_radio("r1", file);
  r.sample_rate = 2'048'000;
  c.radios.push_back(r);
  return c;
}

bool is_receiving(const engine::RadioStatusEvent& s) {
  return std::holds_alternative<engine::RadioState::Running>(s.state.kind);
}

// ---- arguments ----

struct ArgCase {
  // args is the raw JSON text as the page would send it, and rejection is the plain text, which
  // rejected_text turns into the answer to compare with.
  const char* command;
  const char* args;
  const char* rejection;
};

// What the readers refuse, in the order the keys are read; the engine is never reached.
const ArgCase kArgCases[] = {
    {"apply_config", "{}", "command apply_config missing required key config"},
    {"apply_config", R"({"config":null})",
     "invalid args `config` for command `apply_config`: invalid type: unit value, expected struct AppConfig"},
    {"apply_config", R"({"config":{"radios":[{"id":"r1"}]}})",
     "invalid args `config` for command `apply_config`: missing field `device`"},
    {"apply_patch", R"({"radioId":null})",
     "invalid args `radioId` for command `apply_patch`: invalid type: unit value, expected a string"},
    // Two bad keys: the first in reading order is named, whatever the member order.
    {"apply_patch", R"({"gainAuto":0,"monitored":[1],"radioId":"r1"})",
     "invalid args `monitored` for command `apply_patch`: invalid type: integer `1`, expected a string"},
    {"apply_patch", R"({"radioId":"r1","gain":{"type":"loud"}})",
     "invalid args `gain` for command `apply_patch`: unknown variant `loud`, expected one of `rtl_sdr`, `hack_rf`, "
     "`airspy`, `soapy`, `spy_server`, `none`"},
    {"apply_patch", R"({"radioId":"r1","gainAuto":"yes"})",
     "invalid args `gainAuto` for command `apply_patch`: invalid type: string \"yes\", expected a boolean"},
    {"restart_radio", "{}", "command restart_radio missing required key radioId"},
    {"restart_radio", R"({"radioId":7})",
     "invalid args `radioId` for command `restart_radio`: invalid type: integer `7`, expected a string"},
    {"set_iq_recording", R"({"on":1,"radioId":2})",
     "invalid args `radioId` for command `set_iq_recording`: invalid type: integer `2`, expected a string"},
    {"set_iq_recording", R"({"radioId":"r1"})", "command set_iq_recording missing required key on"},
    {"set_iq_recording", R"({"radioId":"r1","on":null})",
     "invalid args `on` for command `set_iq_recording`: invalid type: unit value, expected a boolean"},
    {"cu8_control", R"({"radioId":"r1","command":{"type":"stop"}})",
     "invalid args `command` for command `cu8_control`: unknown variant `stop`, expected one of `pause`, `resume`, "
     "`seek`, `speed`"},
    {"cu8_control", R"({"radioId":"r1","command":{"samples":5}})",
     "invalid args `command` for command `cu8_control`: missing field `type`"},
    {"cu8_control", R"({"radioId":"r1","command":{"type":"seek","samples":-1}})",
     "invalid args `command` for command `cu8_control`: invalid value: integer `-1`, expected u64"},
    {"cu8_control", R"({"radioId":"r1","command":{"type":"seek","samples":1.5}})",
     "invalid args `command` for command `cu8_control`: invalid type: floating point `1.5`, expected u64"},
    {"cu8_control", R"({"radioId":"r1","command":{"type":"speed"}})",
     "invalid args `command` for command `cu8_control`: missing field `speed`"},
    {"cu8_control", R"({"radioId":"r1"})", "command cu8_control missing required key command"},
};

TEST(ReceiverCommandArgs, TheFirstUnreadableKeyIsNamedAndNothingHappens) {
  Rig rig;
  for (const ArgCase& c : kArgCases)
    EXPECT_EQ(rig.call(c.command, c.args), rejected_text(c.rejection)) << c.command << " " << c.args;
  // Looked at once after the whole table, since one engine call, file or event from a single case
  // would still show here. That is also why the cases can share one rig.
  EXPECT_EQ(rig.log->calls, 0) << "an engine call was made";
  EXPECT_FALSE(fs::exists(rig.config_path()));
  EXPECT_EQ(rig.config_changes(), 0);
}

TEST(ReceiverCommandArgs, NullOptionalsAreAbsentAndExtraKeysAreIgnored) {
  Rig rig;
  // No receiver r9 exists, so the null answers show only that the arguments were accepted. A null
  // optional counts as left out, and keys a command does not take are not checked at all: stop_all
  // does not mind a radioId of 5, nor restart_radio an on that is a string.
  EXPECT_EQ(rig.call("apply_patch", R"({"radioId":"r9","monitored":null,"gain":null,"gainAuto":null,"x":[1]})"),
            resolved("null"));
  EXPECT_EQ(rig.call("stop_all", R"({"radioId":5})"), resolved("null"));
  EXPECT_EQ(rig.call("restart_radio", R"({"radioId":"r9","on":"x"})"), resolved("null"));
}

// ---- configuration ----

TEST(ConfigurationCommands, ARefusedConfigurationIsAnArrayAndLeavesFileEngineAndListenersAlone) {
  Rig rig;
  config::AppConfig c = playing_config(*rig.app, rig.app->dir / "none.cu8");
  c.radios[0].preset = "no-such-plan";
  const PageAnswer a = rig.call("apply_config", apply_args(c));
  ASSERT_FALSE(a.ok);
  // Unlike the argument errors, which are one text, a refused configuration is answered with a
  // list of objects that carry a code and a message.
  auto value = json::parse(a.json);
  ASSERT_TRUE(value && value->is_array()) << a.json;
  ASSERT_FALSE(value->as_array().empty());
  EXPECT_TRUE(value->as_array()[0].find("code") && value->as_array()[0].find("message")) << a.json;
  EXPECT_FALSE(fs::exists(rig.config_path()));
  EXPECT_EQ(rig.config_changes(), 0);
  EXPECT_TRUE(rig.app->engine_config().radios.empty());
}

TEST(ConfigurationCommands, AnAcceptedConfigurationRunsIsAnnouncedAndStoredAsSent) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  Rig rig;
  const config::AppConfig c = playing_config(*rig.app, rec.cu8);
  EXPECT_EQ(rig.call("apply_config", apply_args(c)), resolved("null"));
  EXPECT_EQ(rig.config_changes(), 1);
  // Compares the whole value, so it also shows that nothing was lost or altered on the way through
  // the JSON arguments and back out of the store.
  EXPECT_EQ(app::ops::load_config(*rig.app->state), c);
  EXPECT_TRUE(rig.wait_status("r1", is_receiving));
}

// Writes of regular files longer than `bytes` fail with EFBIG while it lives (the signal is ignored meanwhile).
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process at the first write past the limit; ignored, it lets
    // write fail with EFBIG, which the program can report.
    old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Changes the soft limit and keeps the hard one, because a process without privileges can
    // raise its soft limit back up to the hard limit but could not undo a lowered hard one.
    rlimit l = saved;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // The limit goes back before the signal handler, so there is no moment in which a long write
  // would meet the default action and end the test program.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  sighandler_t old_handler{};
};

// A folder where config.json should be: the write fails even for root.
TEST(ConfigurationCommands, AnUnwritableFileIsTheSaveArrayWhileTheEngineRunsTheNewConfiguration) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  Rig rig;
  fs::create_directories(rig.config_path());
  // With a file inside, the folder cannot be removed as an empty one to make room for config.json.
  app::testing::put(rig.config_path() / "keep", "x");
  const config::AppConfig c = playing_config(*rig.app, rec.cu8);

  const PageAnswer applied = rig.call("apply_config", apply_args(c));
  // The engine takes the configuration although the save fails, so this rejection does not mean
  // that nothing happened. The reply has the same array form as a refused configuration and is
  // told apart by the code save; the change is announced as well.
  EXPECT_FALSE(applied.ok);
  EXPECT_THAT(applied.json, StartsWith(R"([{"code":"save","message":"設定の保存に失敗: )")) << applied.json;
  auto list = json::parse(applied.json);
  ASSERT_TRUE(list && list->is_array());
  EXPECT_EQ(list->as_array().size(), 1u);
  EXPECT_EQ(rig.config_changes(), 1);
  EXPECT_EQ(rig.app->engine_config().radios, c.radios);
  EXPECT_TRUE(rig.wait_status("r1", is_receiving));

  // The patch reads the stored file first, which sets the folder aside as unreadable; its write then fails on a
  // file-size limit of one byte instead (the receivers are stopped, so nothing else writes meanwhile).
  ASSERT_EQ(rig.call("stop_all"), resolved("null"));
  // Declared outside the block, so the limit is lifted as soon as the answer is there. The limit
  // holds for the whole process and would otherwise hit other file writes, such as test output
  // sent to a file.
  PageAnswer patched;
  {
    FileSizeLimit limit(1);
    patched = rig.call("apply_patch", R"({"radioId":"r1","gainAuto":true})");
  }
  EXPECT_FALSE(patched.ok);
  EXPECT_THAT(patched.json, StartsWith(R"([{"code":"save","message":"設定の保存に失敗: )")) << patched.json;
  EXPECT_EQ(rig.config_changes(), 1);
  EXPECT_TRUE(rig.engine_radio("r1").gain_auto) << "the engine keeps the patch";
}

TEST(ConfigurationCommands, APatchChangesOnlyWhatItNamesAndARestartRunsIt) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  Rig rig;
  config::AppConfig c = playing_config(*rig.app, rec.cu8);
  // Starts as true, so that the false in the patch below is a change that can be seen.
  c.radios[0].gain_auto = true;
  ASSERT_EQ(rig.call("apply_config", apply_args(c)), resolved("null"));
  ASSERT_TRUE(rig.wait_status("r1", is_receiving));
  (void)rig.config_changes();

  // An empty list and null are different things here: monitored [] clears the list, while gain
  // null leaves the gain as it was. Both the engine's copy and the stored one are checked
  // afterwards.
  EXPECT_EQ(rig.call("apply_patch", R"({"radioId":"r1","monitored":[],"gain":null,"gainAuto":false})"),
            resolved("null"));
  EXPECT_EQ(rig.config_changes(), 1);
  const config::RadioConfig patched = rig.engine_radio("r1");
  EXPECT_TRUE(patched.monitored.empty());
  EXPECT_FALSE(patched.gain_auto);
  EXPECT_EQ(patched.gain, c.radios[0].gain);
  const config::AppConfig stored = app::ops::load_config(*rig.app->state);
  ASSERT_EQ(stored.radios.size(), 1u);
  EXPECT_TRUE(stored.radios[0].monitored.empty());
  EXPECT_FALSE(stored.radios[0].gain_auto);

  EXPECT_EQ(rig.call("restart_radio", R"({"radioId":"r1"})"), resolved("null"));
  // The wait for Running above has already used up the Opening of the first start, so an Opening
  // found now belongs to the session that the restart made.
  EXPECT_TRUE(rig.wait_status("r1", [](const engine::RadioStatusEvent& s) {
    return std::holds_alternative<engine::RadioState::Opening>(s.state.kind);
  })) << "a fresh session";
  EXPECT_TRUE(rig.wait_status("r1", is_receiving));
  EXPECT_EQ(rig.engine_radio("r1"), patched);
  EXPECT_EQ(rig.config_changes(), 0) << "a restart changes no configuration";

  // Only the receiver id: null, the file rewritten, the change announced.
  fs::remove(rig.config_path());
  // A patch that names no setting still goes the whole way. The file was removed just before, so
  // its return shows that it was written anew and not merely left in place.
  EXPECT_EQ(rig.call("apply_patch", R"({"radioId":"r1"})"), resolved("null"));
  EXPECT_TRUE(fs::exists(rig.config_path()));
  EXPECT_EQ(rig.config_changes(), 1);
  EXPECT_EQ(rig.engine_radio("r1"), patched);
}

TEST(ConfigurationCommands, APatchForAnUnknownReceiverAnswersNullAndChangesNothing) {
  Rig rig;
  // The unknown id is not an error: the answer is null, config.json is written and the change
  // announced, but no receiver is added to the engine or to the file.
  EXPECT_EQ(rig.call("apply_patch", R"({"radioId":"nobody","monitored":["d1"],"gainAuto":true})"), resolved("null"));
  EXPECT_TRUE(rig.app->engine_config().radios.empty());
  EXPECT_TRUE(fs::exists(rig.config_path()));
  EXPECT_TRUE(app::ops::load_config(*rig.app->state).radios.empty());
  EXPECT_EQ(rig.config_changes(), 1);
}

// ---- run ----

// A listener on 127.0.0.1 standing in for the program the TCP sink sends to.
struct Peer {
  // The port is left at 0, so the system picks a free one and getsockname tells which; ntohs turns
  // it from network order into the plain number the configuration takes.
  Peer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("no listener");
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Peer() {
    // Stays -1 when nobody connected, and then there is nothing to close.
    if (conn >= 0) ::close(conn);
    ::close(fd);
  }
  // poll sets the time limit, as accept alone could block for good. A sender that connected before
  // this call is not missed, because it waits in the listener's queue.
  bool accept_within(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    conn = ::accept(fd, nullptr, nullptr);
    return conn >= 0;
  }
  // True when the sender closed its end: everything it sent is read up to the end of the stream.
  bool closed_within(int ms) {
    char buf[4096];
    for (;;) {
      pollfd p{conn, POLLIN, 0};
      // The limit counts for each wait and not for the sum, so a sender that keeps sending keeps
      // the loop going.
      if (::poll(&p, 1, ms) != 1) return false;
      const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
      // 0 is the end of the stream; a negative result, such as a reset connection, counts as
      // closed too.
      if (got <= 0) return true;
    }
  }
  int fd = -1;
  int conn = -1;
  std::uint16_t port = 0;
};

TEST(RunCommands, StopAllStopsEveryReceiverAndTheSinkAndRepeats) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  // Comes before the rig, because the configuration needs its port, and so it is also destroyed
  // after the rig and its sink.
  Peer peer;
  Rig rig;
  config::AppConfig c = playing_config(*rig.app, rec.cu8);
  c.output.tcp.enabled = true;
  c.output.tcp.port = peer.port;
  ASSERT_EQ(rig.call("apply_config", apply_args(c)), resolved("null"));
  ASSERT_TRUE(peer.accept_within(60'000)) << "the sink never connected";
  ASSERT_TRUE(rig.wait_status("r1", is_receiving));

  EXPECT_EQ(rig.call("stop_all"), resolved("null"));
  EXPECT_TRUE(peer.closed_within(60'000)) << "the sink still runs";
  // A stopped receiver stays in the list as Idle instead of vanishing from it, which is what lets
  // restart_radio start it again below.
  const auto states = app::ops::states(*rig.app->state);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine::RadioState::Idle>(states[0].state.kind));
  EXPECT_EQ(rig.call("stop_all"), resolved("null"));
  EXPECT_EQ(rig.app->engine_config(), c) << "stopping changes no configuration";

  // An idle receiver starts again; an unknown one changes nothing.
  EXPECT_EQ(rig.call("restart_radio", R"({"radioId":"nobody"})"), resolved("null"));
  EXPECT_EQ(rig.call("restart_radio", R"({"radioId":"r1"})"), resolved("null"));
  EXPECT_TRUE(rig.wait_status("r1", is_receiving));
  // Still one entry: the restart of the unknown id did not add a receiver.
  EXPECT_EQ(app::ops::states(*rig.app->state).size(), 1u);
}

// ---- IQ recording and playback ----

TEST(RecordingCommands, TheManualSwitchFollowsTheReceiversState) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  Rig rig;
  ASSERT_EQ(rig.call("apply_config", apply_args(playing_config(*rig.app, rec.cu8))), resolved("null"));
  ASSERT_TRUE(rig.wait_status("r1", is_receiving));
  // Real time, so the recording is still playing while it is being recorded.
  ASSERT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"speed","speed":1}})"), resolved("null"));

  // The id is checked even for switching off, which for a known receiver would be accepted in any
  // state tried here.
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"nobody","on":false})"), rejected_text("無線機 nobody が無い"));
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":true})"), resolved("null"));
  auto started = rig.wait_iq(true);
  ASSERT_TRUE(started);
  // Manual shows that the recording was started by the command.
  EXPECT_EQ(started->trigger, engine::IqTrigger::Manual);
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":true})"), resolved("null")) << "twice on";
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":false})"), resolved("null"));
  EXPECT_TRUE(rig.wait_iq(false));
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":false})"), resolved("null")) << "twice off";

  ASSERT_EQ(rig.call("stop_all"), resolved("null"));
  // The two directions differ once the receiver is stopped: off has nothing left to do and
  // resolves, while on needs a running receiver and is rejected.
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":false})"), resolved("null"));
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":true})"),
            rejected_text("受信していないので録音できません"));
}

struct PlaybackCase {
  const char* command;
  const char* rejection;  // empty: accepted
};

TEST(PlaybackCommands, ChecksInOrderAndARadioStatusOnlyOnSuccess) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  engine::SessionSeams seams;
  // Only the engine's own radio statuses: no decoder reports.
  seams.decode = engine::testing::taking_blocks();
  Rig rig(std::move(seams));
  ASSERT_EQ(rig.call("apply_config", apply_args(playing_config(*rig.app, rec.cu8))), resolved("null"));
  // Opening counts as receiving.
  ASSERT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"pause"}})"), resolved("null"));
  (void)rig.statuses_now();

  // The order matters for the checks after the loop: the speeds that are accepted are 0.5, -0.0
  // and 0 in turn, and then resume and pause leave the playback at speed 0 and paused. Minus zero
  // equals zero and so passes as the fastest speed, while -1 is refused.
  const PlaybackCase cases[] = {
      {R"({"type":"speed","speed":3})", "再生速度 3 には対応していない（0.5 / 1 / 2 / 4 倍か最速）"},
      {R"({"type":"speed","speed":1.5})", "再生速度 1.5 には対応していない（0.5 / 1 / 2 / 4 倍か最速）"},
      {R"({"type":"speed","speed":-1})", "再生速度 -1 には対応していない（0.5 / 1 / 2 / 4 倍か最速）"},
      // Beyond a 32-bit float: read as infinity, refused by the speed check rather than by the reader.
      {R"({"type":"speed","speed":1e39})", "再生速度 inf には対応していない（0.5 / 1 / 2 / 4 倍か最速）"},
      {R"({"type":"speed","speed":0.5})", ""},
      {R"({"type":"speed","speed":-0.0})", ""},
      {R"({"type":"speed","speed":0})", ""},
      {R"({"type":"resume"})", ""},
      {R"({"type":"pause","extra":1})", ""},
  };
  for (const PlaybackCase& c : cases) {
    const float before = rig.playback("r1").speed;
    const PageAnswer a = rig.call("cu8_control", fmt::format(R"({{"radioId":"r1","command":{}}})", c.command));
    // statuses_now does not wait, so this also asks that the status is published before the
    // command is answered. It empties the queue too, and the next case sees only its own.
    const std::vector<engine::RadioStatusEvent> published = rig.statuses_now();
    // Tests the first character: an empty rejection marks a command that has to be accepted.
    if (*c.rejection) {
      EXPECT_EQ(a, rejected_text(c.rejection)) << c.command;
      EXPECT_TRUE(published.empty()) << c.command << ": a refused command publishes nothing";
      EXPECT_EQ(rig.playback("r1").speed, before) << c.command;
    } else {
      EXPECT_EQ(a, resolved("null")) << c.command;
      EXPECT_EQ(published.size(), 1u) << c.command;
    }
  }
  EXPECT_EQ(rig.playback("r1").speed, 0.0f);
  EXPECT_TRUE(rig.playback("r1").paused);

  // The unknown id comes first, whatever the command.
  EXPECT_EQ(rig.call("cu8_control", R"({"radioId":"nobody","command":{"type":"speed","speed":3}})"),
            rejected_text("無線機 nobody が無い"));
  // Past the end: the position is the length and the end is cleared.
  const PageAnswer seek =
      rig.call("cu8_control", fmt::format(R"({{"radioId":"r1","command":{{"type":"seek","samples":{}}}}})",
                                          rec.samples + 5000));
  EXPECT_EQ(seek, resolved("null"));
  const auto after_seek = rig.statuses_now();
  ASSERT_EQ(after_seek.size(), 1u);
  ASSERT_TRUE(after_seek[0].playback);
  // The position is held to the length: with a length of 1000, a seek to 6000 would give 1000. It
  // then equals the total, yet ended is false.
  EXPECT_EQ(after_seek[0].playback->pos, rec.samples);
  EXPECT_EQ(after_seek[0].playback->total, rec.samples);
  EXPECT_FALSE(after_seek[0].playback->ended);

  ASSERT_EQ(rig.call("stop_all"), resolved("null"));
  // Speed 3 would be refused in itself, but the stopped receiver is reported instead. With the
  // unknown id above, this fixes the order of checks: the id, then whether it is receiving, then
  // the speed.
  EXPECT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"speed","speed":3}})"),
            rejected_text("受信していないので操作できません"));
  EXPECT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"pause"}})"),
            rejected_text("受信していないので操作できません"));
}

TEST(PlaybackCommands, ResumeAfterTheEndPlaysAgainFromTheStart) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  Rig rig;
  ASSERT_EQ(rig.call("apply_config", apply_args(playing_config(*rig.app, rec.cu8))), resolved("null"));
  // Speed 0 is the fastest playback, so the end of the recording comes without waiting for it in
  // real time.
  ASSERT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"speed","speed":0}})"), resolved("null"));
  ASSERT_TRUE(rig.wait_status("r1", [](const engine::RadioStatusEvent& s) { return s.playback && s.playback->ended; }));
  // Real time from here, so the restart can be seen before the player gets far.
  ASSERT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"speed","speed":1}})"), resolved("null"));
  (void)rig.statuses_now();
  EXPECT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"resume"}})"), resolved("null"));
  const auto resumed = rig.statuses_now();
  ASSERT_FALSE(resumed.empty());
  ASSERT_TRUE(resumed[0].playback);
  // The player may already have taken a block by the time the status is made, so up to one block
  // is allowed instead of exactly 0.
  EXPECT_LE(resumed[0].playback->pos, sdr::kCu8Block) << "started again from sample 0";
  EXPECT_FALSE(resumed[0].playback->paused);
  // The position has to lie strictly between start and end, which shows samples moving again and
  // not just a state that was reset.
  EXPECT_TRUE(rig.wait_status("r1", [&](const engine::RadioStatusEvent& s) {
    return s.playback && !s.playback->ended && s.playback->pos > 0 && s.playback->pos < rec.samples;
  })) << "playing again";
}

// iq-serve serving the recording over rtl_tcp to one client; it ends when that client goes.
struct RtlTcpServer {
  explicit RtlTcpServer(const fs::path& cu8) {
    // Port 0 lets the system choose, so runs side by side do not fight over one port; the server
    // prints the port it got on its first line, which is read through the pipe.
    out = ::popen(fmt::format("'{}' --rtl-tcp 127.0.0.1:0 '{}' --once", build_paths::iq_serve, cu8.string()).c_str(),
                  "r");
    char line[256];
    // Reading blocks until the server has printed its line, so the port is known when the
    // constructor returns. A server that fails to start, or prints something else, leaves port at
    // 0, and the test asserts on that.
    if (!out || !std::fgets(line, sizeof line, out)) return;
    // {"listening": "127.0.0.1:PORT"}
    auto v = json::parse(line);
    if (!v || !v->find("listening")) return;
    const std::string where = v->find("listening")->as_string();
    port = static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
  }
  ~RtlTcpServer() {
    // pclose waits for the server to exit, and with --once that happens when its client goes. The
    // rig has to let go of the connection first, so the server is declared before it.
    if (out) ::pclose(out);
  }
  FILE* out = nullptr;
  std::uint16_t port = 0;
};

TEST(PlaybackCommands, ALiveSourceIsNoPlayback) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  RtlTcpServer server(rec.cu8);
  ASSERT_NE(server.port, 0) << "iq-serve did not start";
  Rig rig;
  config::AppConfig c;
  c.output.dir = rig.app->dir / "out";
  // The cu8 radio is only a starting point: its device and gain are replaced below, and its file
  // is not played.
  config::RadioConfig r = app::testing::cu8_radio("net", rig.app->dir / "unused.cu8");
  r.device.kind = config::DeviceSelector::RtlTcp{"127.0.0.1", server.port, true};
  r.gain.kind = config::GainConfig::RtlSdr{};
  r.sample_rate = 2'048'000;
  c.radios.push_back(r);
  ASSERT_EQ(rig.call("apply_config", apply_args(c)), resolved("null"));
  // The server sends the whole file as fast as it is taken, so the session may already be reconnecting by its
  // first status; any status shows the session is there.
  ASSERT_TRUE(rig.wait_status("net", [](const engine::RadioStatusEvent&) { return true; }));
  EXPECT_EQ(rig.call("cu8_control", R"({"radioId":"net","command":{"type":"pause"}})"),
            rejected_text("cu8 の再生ではありません"));
  // Switching the recording off works for a live source as well; it is the playback commands that
  // need a cu8 file.
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"net","on":false})"), resolved("null"));
  EXPECT_EQ(rig.call("stop_all"), resolved("null"));
}

// ---- broken engine jobs and arbitrary arguments ----

TEST(EngineJobs, AJobThatBreaksOffIsRejectedAndTheNextCommandWorks) {
  Rig rig;
  rig.log->throw_next = true;
  // The rig has no receiver r1, but the call breaks off before the engine looks for it, so the
  // text is that of the broken job and not of the unknown id.
  EXPECT_EQ(rig.call("cu8_control", R"({"radioId":"r1","command":{"type":"pause"}})"),
            rejected_text("エンジン操作のタスクが panic した"));
  // Set again, because the first broken call has cleared it.
  rig.log->throw_next = true;
  EXPECT_EQ(rig.call("apply_patch", R"({"radioId":"r1"})"), rejected_text("エンジン操作のタスクが panic した"));
  EXPECT_EQ(rig.config_changes(), 0);
  // The ordinary answer for an unknown id is back, so the job that broke off has not stopped later
  // ones from running.
  EXPECT_EQ(rig.call("set_iq_recording", R"({"radioId":"r1","on":true})"), rejected_text("無線機 r1 が無い"));
  EXPECT_EQ(rig.call("stop_all"), resolved("null"));
}

// Valid arguments of every command, mutated at random: every call gets exactly one answer.
TEST(ReceiverCommandArgs, MutatedArgumentsAlwaysGetOneAnswer) {
  Rig rig;
  const std::pair<const char*, const char*> bases[] = {
      {"apply_config", R"({"config":{"radios":[],"display":{},"output":{"dir":"/nonexistent/x"}}})"},
      {"apply_patch", R"({"radioId":"r1","monitored":["d1"],"gain":{"type":"none"},"gainAuto":true})"},
      {"restart_radio", R"({"radioId":"r1"})"},
      {"stop_all", "{}"},
      {"set_iq_recording", R"({"radioId":"r1","on":true})"},
      {"cu8_control", R"({"radioId":"r1","command":{"type":"seek","samples":10}})"},
  };
  // Picked to hit the edges of the readers: 18446744073709551616 is 2 to the 64th, one more than a
  // u64 holds, and 1e39 is beyond a 32-bit float.
  const char* values[] = {"null", "0", "-1", "1e39", "1.5", "\"\"", "\"r1\"", "[]", "[1,\"a\"]", "{}",
                          R"({"type":"speed","speed":2})", "true", "18446744073709551616", R"({"type":"none"})"};
  // The seed is fixed and the standard defines the sequence of mt19937, so a failing mutation
  // comes up again on the next run.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 300; ++i) {
    const auto& [name, base] = bases[rng() % std::size(bases)];
    json::Value args = *json::parse(base);
    std::string text;
    // One call in four replaces the whole argument text; the others change a single member of
    // valid arguments.
    switch (rng() % 4) {
      case 0: text = values[rng() % std::size(values)]; break;  // no object at all
      default: {
        std::vector<json::Member> members(args.as_object().begin(), args.as_object().end());
        // stop_all has no members, and the remainder of a division by zero is undefined, so
        // position 0 is taken without drawing.
        const std::size_t at = members.empty() ? 0 : rng() % members.size();
        // With members there, about one time in three one is removed and otherwise its value is
        // swapped; without members a radioId is added.
        if (!members.empty() && rng() % 3 == 0) members.erase(members.begin() + static_cast<long>(at));
        else if (!members.empty()) members[at].value = *json::parse(values[rng() % std::size(values)]);
        else members.push_back({"radioId", *json::parse(values[rng() % std::size(values)])});
        text = json::write_compact(json::Value(json::Object::from_members(std::move(members))));
      }
    }
    // Starts the call without waiting, so a lost answer fails at the time limit below with the
    // arguments printed instead of hanging the test.
    auto pending = start_call(rig.handler, name, text);
    ASSERT_TRUE(pending.taken) << name;
    ASSERT_EQ(pending.answer.wait_for(std::chrono::minutes(1)), std::future_status::ready) << name << " " << text;
  }
  // After 300 odd calls the handler still answers an ordinary command, and receivers that a
  // mutated call may have left running are stopped.
  EXPECT_EQ(rig.call("stop_all"), resolved("null"));
}

}  // namespace
}  // namespace orvek::desktop::commands
