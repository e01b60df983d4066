// The page's commands through the handler the shell calls: the vocabulary and how each name runs, the argument
// texts, and the replies of the commands answered on the main thread, over a real application state, a real
// audio output worker on a scripted host and a real task runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "app_core/tests/app_fixture.h"
#include "audio_out/fake_host.h"
#include "audio_out/mix.h"
#include "audio_out/output_worker.h"
#include "base/task.h"
#include "desktop/commands/command_bodies.h"
#include "commands/registry.h"
#include "desktop/commands/dispatcher.h"
#include "config/read.h"
#include "desktop/tests/command_harness.h"

namespace orvek::desktop::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::call_now;
using testing::call_task;
using testing::rejected;
using testing::rejected_text;
using testing::resolved;
using testing::start_call;
namespace fs = std::filesystem;

// The program's pieces the commands work on: the application state over a temporary data folder and the
// shipped presets, the audio output with its worker thread on a scripted host, and the task runtime.
// The library's state as a stand-in reports it.
std::shared_ptr<const registry::StandIns> soapy_status_is(app::SoapyStatus status) {
  auto s = std::make_shared<registry::StandIns>();
  s->set<app::SoapyStatus()>("soapy_status", [status] { return status; });
  return s;
}

// Tests send calls through `handler` and then look at `state`, `mixer` or `host` to see what the
// call did, since these are the same objects the handler's context points to.
struct Desk {
  // `before` gets the path of the data folder and runs before the application state is created, so
  // it can put files there for the state to load. `bodies` decides which commands are answered,
  // and `seams` goes into the state's creation.
  explicit Desk(std::function<void(const fs::path& data)> before = {}, CommandBodies bodies = builtin_bodies(),
                app::AppSeams seams = {}) {
    app::testing::install_tables();
    // The home folder points into the temporary folder before the state is built, so paths derived
    // from home, such as the default output folder, land in a place the test owns.
    home.set(dir.path());
    if (before) before(dir / "data");
    state = app::AppState::create(dir / "data", app::testing::shipped_presets(), std::move(seams));
    auto started = TaskRuntime::start({});
    // A throw here leaves the constructor unfinished, so `~Desk` does not run and never touches
    // the missing runtime. The members built so far are still destroyed.
    if (!started) throw std::runtime_error(started.error());
    runtime = std::move(*started);
    audio_out::FakeEndpointSpec speakers;
    speakers.identifier = "speakers";
    speakers.friendly_name = "スピーカー";
    host = std::make_shared<audio_out::FakeHost>(std::vector<audio_out::FakeEndpointSpec>{speakers});
    mixer = std::make_shared<audio_out::TrackMixer>();
    audio = audio_out::start_audio_output(mixer, {}, host);
    CommandContext ctx;
    ctx.state = state;
    ctx.audio = audio;
    // The context gets a plain pointer while `runtime` keeps the ownership, so the handler must
    // not be called once the runtime is gone.
    ctx.runtime = runtime.get();
    ctx.stand_ins = soapy_status_is(app::SoapyStatus{app::SoapyStatus::NotFound{}});
    ctx.bodies = std::make_shared<const CommandBodies>(std::move(bodies));
    handler = make_invoke_handler(std::move(ctx));
  }
  // The receivers are stopped while the runtime still runs, and the runtime is shut down after
  // that. Both happen in the destructor's body, when every member is still alive.
  ~Desk() {
    state->engine()->with([](engine::Engine& e, app::EngineCalls&) { e.stop_all(); });
    runtime->shutdown();
  }
  fs::path config_path() const { return state->config_path(); }

  // Members are destroyed in reverse order, so this order matters: the handler goes first, while
  // the runtime it points to still exists, and the temporary folder goes last, after the state and
  // the audio output that may still use it.
  app::testing::TempFolder dir;
  orvek::testing::ScopedHome home;
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<TaskRuntime> runtime;
  std::shared_ptr<audio_out::FakeHost> host;
  std::shared_ptr<audio_out::TrackMixer> mixer;
  std::shared_ptr<audio_out::AudioOutput> audio;
  shell::InvokeHandler handler;
};

// ---- the names ----

TEST(CommandTable, NamesMatchOnlyByExactBytes) {
  // The explicit length of 7 keeps the NUL after the six letters. A comparison that stopped at the
  // NUL would see plain `states` and find the command, so this entry tells a byte comparison from
  // a C string one.
  const std::string embedded_nul("states\0", 7);
  for (std::string_view name : {std::string_view("Stop_all"), std::string_view(""), std::string_view("stop_all "),
                                std::string_view(" stop_all"), std::string_view("STATES"), std::string_view("state"),
                                std::string_view("abcde"), std::string_view("audio_output_clear_track_"),
                                std::string_view(embedded_nul), std::string_view("plugin:states")}) {
    EXPECT_EQ(registry::find_command(name), nullptr) << name;
  }
}

// ---- dispatch ----

TEST(Dispatch, UnknownNamesAreLeftToTheShellUnanswered) {
  // Two things are checked for each name: the handler returns false, and the promise stays unset.
  // Answering a name and also declining it would leave the shell with two answers for one call.
  Desk desk;
  for (const char* name : {"Stop_all", "", "stop_all ", "abcde", "audio_output_clear_track_", "no_such_command"}) {
    auto c = start_call(desk.handler, name);
    EXPECT_FALSE(c.taken) << name;
    EXPECT_FALSE(c.ready()) << name;
  }
}

// The inline replies alone: the names the tests below give stand-in bodies have none yet.
CommandBodies core_bodies_only() {
  CommandBodies b;
  add_core_bodies(b);
  return b;
}

// Being in the command table is not enough to be taken. `stop_all`, for one, is a known name, as
// the registration test shows, but with the core bodies alone the handler declines it just like an
// unknown name.
TEST(Dispatch, ANameWithoutARegisteredBodyIsNotTaken) {
  Desk desk({}, core_bodies_only());
  for (const char* name : {"list_devices", "stop_all", "subscribe", "update_settings", "updater_configured"}) {
    auto c = start_call(desk.handler, name);
    EXPECT_FALSE(c.taken) << name;
  }
}

// Registration is refused with a text for a name outside the table, for a body of the wrong kind,
// for a second body and for a replacement with nothing to replace. The order of the last three
// checks matters: `replace_task` on `stop_all` fails before `add_task` has run and succeeds after
// it.
TEST(Dispatch, RegistrationKeepsToTheTable) {
  CommandBodies b = core_bodies_only();
  InlineBody inl = [](const CommandContext&, Call& c) { c.resolve_null(); };
  // The `co_return` is what makes this lambda a coroutine. Without it the body would have to build
  // and return a `Task<void>` itself.
  TaskBody task = [](std::shared_ptr<const CommandContext>, Call& c) -> Task<void> {
    c.resolve_null();
    co_return;
  };
  EXPECT_EQ(b.add_inline("nope_nope", inl), std::unexpected(std::string("no command nope_nope in the table")));
  EXPECT_EQ(b.add_inline("stop_all", inl), std::unexpected(std::string("command stop_all runs as task + pool")));
  EXPECT_EQ(b.add_task("states", task), std::unexpected(std::string("command states runs as inline")));
  EXPECT_EQ(b.add_inline("states", inl), std::unexpected(std::string("command states already has a body")));
  EXPECT_EQ(b.replace_task("stop_all", task), std::unexpected(std::string("command stop_all has no body to replace")));
  EXPECT_TRUE(b.add_task("stop_all", task));
  EXPECT_TRUE(b.replace_task("stop_all", task));
}

// There is no conversion to bool: 1 is refused as an integer and null as a unit value. A key that
// is absent gets a different text from a key with a wrong value, so the page can tell the two
// apart.
TEST(Dispatch, AudioPriorityReadsItsBoolStrictly) {
  Desk desk;
  EXPECT_EQ(call_now(desk.handler, "audio_priority", R"({"on":true})"), resolved("null"));
  EXPECT_EQ(call_now(desk.handler, "audio_priority", R"({"on":false})"), resolved("null"));
  EXPECT_EQ(call_now(desk.handler, "audio_priority", R"({"on":1})"),
            rejected_text("invalid args `on` for command `audio_priority`: invalid type: integer `1`, expected a boolean"));
  EXPECT_EQ(call_now(desk.handler, "audio_priority", R"({"on":null})"),
            rejected_text("invalid args `on` for command `audio_priority`: invalid type: unit value, expected a boolean"));
  EXPECT_EQ(call_now(desk.handler, "audio_priority", "{}"),
            rejected_text("command audio_priority missing required key on"));
}

// `app_version` takes no arguments, so the odd values sent under `x` and `on` are not even
// type-checked. For `audio_priority` the known key is read as usual and `extra` is passed over.
TEST(Dispatch, CommandsWithoutArgumentsIgnoreWhatIsSentAndExtraKeysAreIgnored) {
  Desk desk;
  EXPECT_EQ(call_now(desk.handler, "app_version", R"({"x":[1,2],"on":"yes"})"), resolved(R"("1.1.0")"));
  EXPECT_EQ(call_now(desk.handler, "storage_access", R"({"needed":true})"),
            resolved(R"({"needed":false,"granted":true})"));
  EXPECT_EQ(call_now(desk.handler, "audio_priority", R"({"on":true,"extra":1})"), resolved("null"));
}

// What the stand-in bodies below saw of their arguments, by the task that ran them.
struct Seen {
  // The flag is atomic because a task on another thread sets it while the test's thread reads it.
  std::atomic<bool> past_arguments{false};
  std::atomic<std::thread::id> thread{};
  std::string text;
};

TEST(Dispatch, TaskCommandsReadTheirArgumentsInTheirTaskInTableOrder) {
  auto seen = std::make_shared<Seen>();
  CommandBodies b = core_bodies_only();
  // read_jsonl as its body reads: name, offset, maxBytes; the file work would follow.
  ASSERT_TRUE(b.add_task("read_jsonl", [seen](std::shared_ptr<const CommandContext>, Call& c) -> Task<void> {
    seen->thread = std::this_thread::get_id();
    // The number is the argument's position in the command's own list, here 0 for `name`. When a
    // read fails the body just returns, without an answer of its own, and the caller still gets
    // the reading error as the rejection.
    auto name = c.text(0);
    if (!name) co_return;
    auto offset = c.integer(1);
    if (!offset) co_return;
    auto max = c.integer(2);
    if (!max) co_return;
    // Set after the last read, so it stays false as long as some argument is refused. It stands
    // for the work a real body would begin here.
    seen->past_arguments = true;
    c.resolve_null();
  }));
  ASSERT_TRUE(b.add_task("apply_patch", [seen](std::shared_ptr<const CommandContext>, Call& c) -> Task<void> {
    auto id = c.text(0);
    if (!id) co_return;
    auto monitored = c.text_list_or_null(1);
    if (!monitored) co_return;
    // A reader for a type that may be null. The outer result says whether reading worked and the
    // inner optional whether there was a value, so null is a success with nothing inside and a
    // malformed gain is an error.
    auto gain = c.arg(2, [](const json::Value& v) -> json::ReadResult<std::optional<config::GainConfig>> {
      if (v.is_null()) return std::optional<config::GainConfig>();
      auto g = config::read_gain_config(v, kCommandRead);
      if (!g) return std::unexpected(g.error());
      return std::optional<config::GainConfig>(*g);
    });
    if (!gain) co_return;
    auto gain_auto = c.bool_or_null(3);
    if (!gain_auto) co_return;
    // The reply shows which optional arguments held a value: with `monitored`, `gain` and
    // `gainAuto` all given it is `["r1",true,true,true]`, and with nulls or absent keys it is
    // `["r1",false,false,false]`.
    c.resolve_json(fmt::format(R"(["{}",{},{},{}])", *id, monitored->has_value(), gain->has_value(),
                               gain_auto->has_value()));
  }));
  Desk desk({}, std::move(b));

  // Refused by the task after the handler took the call; nothing past the arguments ran.
  auto c = start_call(desk.handler, "read_jsonl", R"({"name":"a.jsonl","offset":-1,"maxBytes":10})");
  // Taken in spite of the bad offset, because the arguments are read in the task and not in the
  // handler. The refusal arrives later as the call's answer.
  EXPECT_TRUE(c.taken);
  EXPECT_EQ(c.get(), rejected_text("invalid args `offset` for command `read_jsonl`: invalid value: integer `-1`, "
                                   "expected u64"));
  // A second `get` is fine because the answer is held in a shared future. The answering thread
  // differs from this one, which proves the arguments were refused inside the task.
  EXPECT_NE(c.get().thread, std::this_thread::get_id());
  EXPECT_FALSE(seen->past_arguments);
  // The first failing key in reading order answers, whatever the member order.
  EXPECT_EQ(call_task(desk.handler, "read_jsonl", R"({"maxBytes":"x","offset":-1})"),
            rejected_text("command read_jsonl missing required key name"));
  // Both numbers are bad and `maxBytes` comes first in the text, yet `offset` is reported, because
  // the body reads it before `maxBytes`.
  EXPECT_EQ(call_task(desk.handler, "read_jsonl", R"({"name":"a","maxBytes":-2,"offset":-1})"),
            rejected_text("invalid args `offset` for command `read_jsonl`: invalid value: integer `-1`, expected u64"));
  EXPECT_FALSE(seen->past_arguments);
  EXPECT_EQ(call_task(desk.handler, "read_jsonl", R"({"name":"a","offset":0,"maxBytes":10})"), resolved("null"));
  EXPECT_TRUE(seen->past_arguments);

  // Nulls, and missing keys of null-taking types, are accepted.
  EXPECT_EQ(call_task(desk.handler, "apply_patch", R"({"radioId":"r1","monitored":null,"gain":null,"gainAuto":null})"),
            resolved(R"(["r1",false,false,false])"));
  EXPECT_EQ(call_task(desk.handler, "apply_patch", R"({"radioId":"r1"})"), resolved(R"(["r1",false,false,false])"));
  EXPECT_EQ(call_task(desk.handler, "apply_patch",
                      R"({"radioId":"r1","monitored":["d1"],"gain":{"type":"none"},"gainAuto":true})"),
            resolved(R"(["r1",true,true,true])"));
  // Null would be accepted here but 0 is not: a type that takes null is still strict about other
  // values.
  EXPECT_EQ(call_task(desk.handler, "apply_patch", R"({"radioId":"r1","gainAuto":0})"),
            rejected_text("invalid args `gainAuto` for command `apply_patch`: invalid type: integer `0`, expected a "
                          "boolean"));
}

// An exception that leaves a task body must become a rejection, or the page would wait forever for
// its answer. The engine panic gets a fixed text in which "boom" does not appear, while another
// exception is passed on with its own message.
TEST(Dispatch, ATaskThatThrowsIsStillAnsweredOnce) {
  CommandBodies b = core_bodies_only();
  ASSERT_TRUE(b.add_task("stop_all", [](std::shared_ptr<const CommandContext>, Call&) -> Task<void> {
    throw app::ops::EngineOpPanic(TaskFailure{TaskFailure::Kind::Panicked, "boom"});
    // Not reached, but it makes the lambda a coroutine. The exception is then thrown inside the
    // task, which is the case under test, and not out of the plain call that creates the task.
    co_return;
  }));
  ASSERT_TRUE(b.add_task("restart_radio", [](std::shared_ptr<const CommandContext>, Call&) -> Task<void> {
    throw std::runtime_error("壊れた");
    co_return;
  }));
  Desk desk({}, std::move(b));
  EXPECT_EQ(call_task(desk.handler, "stop_all"), rejected_text("エンジン操作のタスクが panic した"));
  EXPECT_EQ(call_task(desk.handler, "restart_radio", R"({"radioId":"r"})"), rejected_text("壊れた"));
}

TEST(Dispatch, AMissingRegisteredObjectIsNamed) {
  // No state, audio or runtime is set, so commands that need one must refuse by name instead of
  // following a null pointer. `app_version` needs none of them and still answers.
  CommandContext ctx;  // nothing registered
  ctx.stand_ins = soapy_status_is(app::SoapyStatus{app::SoapyStatus::NotFound{}});
  auto handler = make_invoke_handler(std::move(ctx));
  EXPECT_EQ(call_now(handler, "states"), rejected_text("command states needs `state`, which is not registered"));
  EXPECT_EQ(call_now(handler, "audio_output_clear"),
            rejected_text("command audio_output_clear needs `state`, which is not registered"));
  EXPECT_EQ(call_now(handler, "app_version"), resolved(R"("1.1.0")"));
  // This command normally runs as a task, but without a runtime there is nothing to run it on. The
  // refusal therefore comes before the handler returns, which is why `call_now` fits here.
  EXPECT_EQ(call_now(handler, "audio_outputs"),
            rejected_text("command audio_outputs needs `runtime`, which is not registered"));
}

// ---- status, fixed answers and receiver states ----

TEST(SyncCommands, FixedAndStatusAnswersRepeat) {
  Desk desk;
  // The second round shows that the answers do not depend on an earlier call, as they would if a
  // reply were used up or a first call changed the status.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call_now(desk.handler, "soapy_status"), resolved(R"({"state":"not_found"})"));
    EXPECT_EQ(call_now(desk.handler, "storage_access"), resolved(R"({"needed":false,"granted":true})"));
    EXPECT_EQ(call_now(desk.handler, "request_storage_access"), resolved("null"));
    EXPECT_EQ(call_now(desk.handler, "app_version"), resolved(R"("1.1.0")"));
  }
}

TEST(SyncCommands, SoapyStatusWritesEachState) {
  struct Case {
    app::SoapyStatus status;
    const char* json;
  };
  // `Loaded` carries two versions and a path and `Error` a message. Their fields sit beside
  // `state` in one flat object. The third state, `NotFound`, has no fields and is covered by the
  // test above.
  for (const Case& c : {Case{{app::SoapyStatus::Loaded{"0.8.1", "0.8", "/usr/lib/libSoapySDR.so.0.8"}},
                             R"({"state":"loaded","lib_version":"0.8.1","abi_version":"0.8",)"
                             R"("path":"/usr/lib/libSoapySDR.so.0.8"})"},
                        Case{{app::SoapyStatus::Error{"dlopen failed: x"}},
                             R"({"state":"error","message":"dlopen failed: x"})"}}) {
    CommandContext ctx;
    ctx.stand_ins = soapy_status_is(c.status);
    EXPECT_EQ(call_now(make_invoke_handler(std::move(ctx)), "soapy_status"), resolved(c.json));
  }
}

TEST(SyncCommands, WatchConstellationRenewsTheLease) {
  // The clock is declared before the Desk because the state keeps working with a pointer to it, so
  // it has to outlive the Desk.
  FakeMonotonicClock clock;
  app::AppSeams seams;
  seams.watch_clock = &clock;
  Desk desk({}, builtin_bodies(), std::move(seams));
  // Moving the clock by 60 seconds makes sure the lease has run out. Without the check that
  // follows, a lease that was still fresh from the start would let the test pass even if the
  // command did nothing.
  clock.advance(std::chrono::seconds(60));
  ASSERT_FALSE(desk.state->constellation_watch()->fresh(clock.now()));
  EXPECT_EQ(call_now(desk.handler, "watch_constellation"), resolved("null"));
  EXPECT_TRUE(desk.state->constellation_watch()->fresh(clock.now()));
}

TEST(SyncCommands, StatesAreEmptyWithoutReceivers) {
  Desk desk;
  EXPECT_EQ(call_now(desk.handler, "states"), resolved("[]"));
}

// A network receiver that loses its server at once and keeps trying: it reports the reconnection on its first
// read, then hands out a short block every millisecond until its session stops.
class ReconnectingSource final : public sdr::IqSource {
 public:
  sdr::IoResult<std::size_t> read_chunk(sdr::IqBlock& block) override {
    // `exchange` empties the member before the callback runs, so the reconnection is reported
    // once, on the first read, and later reads skip this line.
    if (reconnect_) std::exchange(reconnect_, nullptr)(std::string("サーバーに再接続している"));
    // Checked on each read before the sleep, so a stop set during one read ends the next one. The
    // `interrupted` kind tells a requested stop from a failed source.
    if (sdr::stop_set(stop_)) return std::unexpected(sdr::IoError{sdr::IoErrorKind::interrupted, "止めた"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the pace of a live source, not a wait
    // The samples are all zero. The test needs a source that stays alive, not a signal to decode.
    block.assign(64, sdr::Iq{0.0f, 0.0f});
    return block.size();
  }
  // This rate and the centre frequency below are the same as in the receiver's configuration in
  // the test that uses this source, 1,024,000 and 158,000,000.
  double sample_rate_hz() const override { return 1'024'000.0; }
  double center_freq_hz() const override { return 158e6; }
  std::uint64_t dropped_total() const override { return 0; }
  void set_stop_flag(sdr::StopFlag flag) override { stop_ = std::move(flag); }
  void set_reconnect_callback(sdr::ReconnectCallback cb) override { reconnect_ = std::move(cb); }
  sdr::SourceCounters counters() const override { return {}; }
  sdr::GainSteps gain_steps() const override { return {}; }

 private:
  sdr::StopFlag stop_;
  sdr::ReconnectCallback reconnect_;
};

// The receiver goes through the ordinary way of applying a configuration, with the source swapped
// for the one above. No connection to the host and port in the configuration is made.
TEST(SyncCommands, AReceiverInReconnectionIsListedWithItsMessage) {
  app::AppSeams seams;
  seams.engine.open_source = [](const config::RadioConfig&) -> sdr::IoResult<std::unique_ptr<sdr::IqSource>> {
    return std::make_unique<ReconnectingSource>();
  };
  Desk desk({}, builtin_bodies(), std::move(seams));
  config::AppConfig cfg;
  config::RadioConfig r;
  r.id = "net1";
  r.label = "網";
  r.device.kind = config::DeviceSelector::RtlTcp{"127.0.0.1", 1234, true, false};
  r.center_hz = 158'000'000;
  r.sample_rate = 1'024'000;
  r.gain.kind = config::GainConfig::None{};
  r.preset = "sample-plan";
  cfg.radios.push_back(r);
  // The output goes under the test's own folder and is removed with it.
  cfg.output.dir = (desk.dir / "out").string();
  // Subscribed before the configuration is applied, because the source reports the reconnection on
  // its first read and that event could be gone before a later subscription.
  auto events = app::ops::subscribe(*desk.state).engine;
  auto applied = block_on(*desk.runtime, app::ops::apply_config(desk.state, desk.runtime->blocking(), cfg));
  // Two layers are checked: the outer result of running the operation on the runtime, and the
  // inner result of applying the configuration.
  ASSERT_TRUE(applied && *applied);
  // Waits on events and not on time. Other events and earlier states of the receiver are passed
  // over until the reconnection shows up, and if the channel closes first, the assertion ends the
  // loop.
  for (;;) {
    auto e = events.recv();
    ASSERT_TRUE(e);
    const auto* status = std::get_if<engine::RadioStatusEvent>(&**e);
    if (status && std::holds_alternative<engine::RadioState::Reconnecting>(status->state.kind)) break;
  }
  EXPECT_EQ(call_now(desk.handler, "states"),
            resolved(R"([{"radio_id":"net1","state":{"state":"reconnecting","message":"サーバーに再接続している"}}])"));
}

// ---- the configuration ----

TEST(ConfigCommands, NoFileGivesTheDefaults) {
  Desk desk;
  // No configuration file was written, so the reply is built from defaults. The output folder is
  // checked separately, since its path changes with the temporary folder.
  const auto a = call_now(desk.handler, "load_config_cmd");
  ASSERT_TRUE(a.ok) << a;
  EXPECT_THAT(a.json, StartsWith(R"({"radios":[],"display":{"frame_columns":"split","show_frames":true,)"
                                 R"("waterfall_db":[-90.0,-30.0]},"output":{"dir":")"));
  EXPECT_THAT(a.json, HasSubstr(desk.dir.path().string()));
  EXPECT_EQ(call_now(desk.handler, "states"), resolved("[]"));
}

TEST(ConfigCommands, AHomeThatIsNotUtf8RejectsWithTheWritersText) {
  Desk desk;
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8, but a Linux file name may hold them. The
  // default output folder is derived from home, so the path cannot be written as JSON text and the
  // call must be rejected.
  const fs::path odd = desk.dir / "\xff\xfe";
  fs::create_directories(odd);
  desk.home.set(odd);
  const auto a = call_now(desk.handler, "load_config_cmd");
  // Home is put back before the check, so the rest of the test and the Desk's teardown run with
  // the usual folder.
  desk.home.set(desk.dir.path());
  EXPECT_EQ(a, rejected_text("path contains invalid UTF-8 characters"));
}

// A configuration the page might send: two network receivers and a SoapySDR one, keys in no order.
constexpr const char* kPageConfig = R"({"config":{
  "radios":[
    {"id":"a","label":"A","device":{"type":"rtl_tcp","host":"127.0.0.1","port":1234,"control":true,"launch_driver":false},
     "center_hz":158000000,"sample_rate":1024000,"ppm":0.0,"gain":{"type":"none"},"gain_auto":false,"preset":"sample-plan","monitored":[]},
    {"id":"b","label":"B","device":{"type":"rtl_tcp","host":"127.0.0.1","port":1235,"control":false,"launch_driver":true},
     "center_hz":158000000,"sample_rate":1024000,"ppm":0.0,"gain":{"type":"none"},"gain_auto":false,"preset":"sample-plan","monitored":[]},
    {"id":"c","label":"C","device":{"type":"soapy","driver":"rtlsdr","serial":"s","args":{"z":"1","a":"2","m":"3"}},
     "center_hz":158000000,"sample_rate":1024000,"ppm":0.0,
     "gain":{"type":"soapy","bias_t":false,"elements":{"TUNER":10.5,"IF":3.0,"LNA":1.0},"agc":false},
     "gain_auto":false,"preset":"sample-plan","monitored":[]}],
  "display":{"frame_columns":"merged","show_frames":false,"waterfall_db":[-80,-20]},
  "output":{"dir":"OUT","write_frames":true,"write_events":true,"write_audio":false,"day_boundary_hour":4,
            "iq_on_voice":false,"tcp":{"enabled":false,"host":"127.0.0.1","port":9000,"frames":true,"events":false}}
}})";

TEST(ConfigCommands, SavedConfigurationComesBackInTheWritersOrder) {
  Desk desk;
  // Swaps the three letters of the placeholder `OUT` for a real folder inside the temporary one.
  // The search is case-sensitive, so the lower-case key `output` is not hit.
  const std::string page = std::string(kPageConfig).replace(std::string(kPageConfig).find("OUT"), 3,
                                                            (desk.dir / "out").string());
  auto events = desk.state->subscribe_events();
  ASSERT_EQ(call_now(desk.handler, "save_config_cmd", page), resolved("null"));
  // A non-blocking read is enough: the save is answered inline, so its event has to be in the
  // queue by the time the call returns.
  auto sent = events.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(**sent, app::AppEvent::ConfigChanged);

  const auto a = call_now(desk.handler, "load_config_cmd");
  ASSERT_TRUE(a.ok) << a;
  // `launch_driver` was sent as false and is left out of the reply, while the second receiver sent
  // true and keeps it. An absent key therefore means false.
  EXPECT_THAT(a.json, HasSubstr(R"("device":{"type":"rtl_tcp","host":"127.0.0.1","port":1234,"control":true},)"));
  EXPECT_THAT(a.json,
              HasSubstr(R"("device":{"type":"rtl_tcp","host":"127.0.0.1","port":1235,"control":false,)"
                        R"("launch_driver":true},)"));
  // The page sent the keys as z, a, m and gets them back sorted. The same holds for the gain
  // elements in the next check, sent as TUNER, IF, LNA.
  EXPECT_THAT(a.json, HasSubstr(R"("args":{"a":"2","m":"3","z":"1"}})"));
  EXPECT_THAT(a.json, HasSubstr(R"("gain":{"type":"soapy","agc":false,"elements":{"IF":3.0,"LNA":1.0,"TUNER":10.5},)"
                                R"("bias_t":false})"));
  // The page sent the whole numbers -80 and -20. They come back as -80.0 and -20.0, because the
  // range is stored as floating point.
  EXPECT_THAT(a.json, HasSubstr(R"("display":{"frame_columns":"merged","show_frames":false,)"
                                R"("waterfall_db":[-80.0,-20.0]})"));
  EXPECT_THAT(a.json, HasSubstr(R"("preset":"sample-plan","monitored":[]})"));
}

TEST(ConfigCommands, AnUnknownPresetIsRefusedWithTheErrorListAndTheFileStays) {
  Desk desk;
  fs::create_directories(desk.config_path().parent_path());
  // A file with known content is put in place first, so the check at the end can tell an untouched
  // file from a rewritten one.
  app::testing::put(desk.config_path(), "{}");
  std::string page(kPageConfig);
  // Replaces the first match, so just the first of the three receivers has an unknown preset. One
  // bad receiver is enough to refuse the whole configuration.
  page.replace(page.find("sample-plan"), 11, "no-such-plan");
  auto events = desk.state->subscribe_events();
  // The rejection is a JSON array of error objects with codes, unlike the plain string that a
  // badly typed argument gives, so the page can list the problems.
  const auto a = call_now(desk.handler, "save_config_cmd", page);
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.json, StartsWith("[{"));
  EXPECT_THAT(a.json, HasSubstr(R"("code":"unknown_preset")"));
  EXPECT_EQ(app::testing::slurp(desk.config_path()), "{}");
  EXPECT_FALSE(events.try_recv());
}

TEST(ConfigCommands, AnArgumentThatIsNoConfigurationIsRefusedBeforeAnyCheck) {
  Desk desk;
  auto events = desk.state->subscribe_events();
  // The second case is a string that happens to contain JSON. It is refused as a string and not
  // parsed a second time.
  for (const char* args : {R"({"config":5})", R"({"config":"{}"})", R"({"config":null})"}) {
    const auto a = call_now(desk.handler, "save_config_cmd", args);
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.json, StartsWith(R"("invalid args `config` for command `save_config_cmd`: invalid type: )")) << args;
  }
  EXPECT_EQ(call_now(desk.handler, "save_config_cmd", "{}"),
            rejected_text("command save_config_cmd missing required key config"));
  // A refusal leaves no trace: no file is created and, as the next line checks, no change is
  // announced.
  EXPECT_FALSE(fs::exists(desk.config_path()));
  EXPECT_FALSE(events.try_recv());
}

// ---- presets and voice tuning ----

constexpr const char* kUserPreset = R"(format = 1
label = "自分の"
center_hz = 150000000
tables = "orv-std"

[[channels]]
id = "x1"
name = "X"
freq_hz = 150000000
direction = "up"
kind = "voice"
group = "G"
pair = "x2"

[[channels]]
id = "x2"
name = "Y"
freq_hz = 150100000
direction = "down"
kind = "voice"
group = "G"
pair = "x1"
)";

TEST(PresetReplies, TheListCarriesOriginsAndChannelsInOrder) {
  // The user's preset is written through the `before` hook because it has to be there when the
  // state is created. Its id `mine` comes from the file name, as the text itself has no id.
  Desk desk([](const fs::path& data) {
    fs::create_directories(data / "presets");
    app::testing::put(data / "presets" / "mine.toml", kUserPreset);
  });
  const auto a = call_now(desk.handler, "get_presets");
  ASSERT_TRUE(a.ok) << a;
  EXPECT_THAT(a.json, StartsWith(R"({"presets":[{"id":"sample-plan","origin":"standard","label":)"));
  // A channel without a partner is written with `pair` as null, so the key is present for both
  // kinds of channel.
  EXPECT_THAT(a.json, HasSubstr(R"({"id":"v1","name":"試験 下り 音声","freq_hz":157875000,"direction":"down",)"
                                R"("kind":"voice","pair":null,"group":"音声"})"));
  EXPECT_THAT(a.json, HasSubstr(R"({"id":"mine","origin":"user","label":"自分の","center_hz":150000000,)"
                                R"("tables":"orv-std","channels":[{"id":"x1","name":"X","freq_hz":150000000,)"
                                R"("direction":"up","kind":"voice","pair":"x2","group":"G"})"));
  EXPECT_THAT(a.json, ::testing::EndsWith(R"(],"skipped":[]})"));
}

TEST(PresetReplies, AnEmptyListAndAFailedLoad) {
  // The states are built directly, with a preset list or a load error passed in. The command needs
  // just the state, so no runtime or audio output is set up.
  auto empty = std::make_shared<app::AppState>(fs::path("/nonexistent/config.json"), config::PresetList{});
  auto failed = std::make_shared<app::AppState>(fs::path("/nonexistent/config.json"),
                                                std::unexpected(std::string("プリセットのフォルダを読めない")));
  CommandContext a;
  a.state = empty;
  CommandContext b;
  b.state = failed;
  EXPECT_EQ(call_now(make_invoke_handler(std::move(a)), "get_presets"), resolved(R"({"presets":[],"skipped":[]})"));
  EXPECT_EQ(call_now(make_invoke_handler(std::move(b)), "get_presets"),
            rejected_text("プリセットのフォルダを読めない"));
}

// The preset command bodies answer through `answer` with the console's writers: a saved preset's id first, and an
// import refusal as a rejection with its code first.
TEST(PresetReplies, SavedPresetAndImportRefusalOnTheDesktopRoad) {
  CommandBodies b = core_bodies_only();
  ASSERT_TRUE(b.add_task("import_preset_text", [](std::shared_ptr<const CommandContext>, Call& c) -> Task<void> {
    auto name = c.text(0);
    if (!name) co_return;
    // The file name chooses the outcome: `ok.toml` is saved, `bad.toml` is invalid, and other
    // names are reported as already taken.
    if (*name == "ok.toml")
      answer(c, registry::reply_import_preset(app::SavedPreset{"ok", config::PresetList{}}));
    else if (*name == "bad.toml")
      answer(c, registry::reply_import_preset(std::unexpected(app::ImportError{app::ImportError::Invalid{"読めない"}})));
    else
      answer(c, registry::reply_import_preset(std::unexpected(app::ImportError{app::ImportError::Exists{"taken"}})));
  }));
  Desk desk({}, std::move(b));
  // A format string, so the doubled braces stand for single ones. With `ok.toml` it becomes
  // `{"fileName":"ok.toml","text":"","overwrite":false}`.
  constexpr const char* args = R"({{"fileName":"{}","text":"","overwrite":false}})";
  EXPECT_EQ(call_task(desk.handler, "import_preset_text", fmt::format(fmt::runtime(args), "ok.toml")),
            resolved(R"({"id":"ok","presets":[],"skipped":[]})"));
  EXPECT_EQ(call_task(desk.handler, "import_preset_text", fmt::format(fmt::runtime(args), "taken.toml")),
            rejected(R"({"code":"exists","id":"taken"})"));
  EXPECT_EQ(call_task(desk.handler, "import_preset_text", fmt::format(fmt::runtime(args), "bad.toml")),
            rejected(R"({"code":"invalid","message":"読めない"})"));
}

TEST(TuningReplies, SettingsInTheirOrder) {
  Desk desk;
  {
    // The inner block releases the lock before the command is called. The command reads the same
    // settings on this thread, so holding the lock across the call could block it for good.
    std::lock_guard lock(desk.state->voice_tuning()->lock);
    desk.state->voice_tuning()->params.target_dbfs = -20.0f;
    desk.state->voice_tuning()->params.speed = audio_dsp::VoiceSpeed::normal;
    // 250.5 has an exact binary form, so the expected text does not depend on how a float is
    // rounded when written.
    desk.state->voice_tuning()->params.low_cut_hz = 250.5f;
  }
  EXPECT_EQ(call_now(desk.handler, "get_voice_tuning"),
            resolved(R"({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal",)"
                     R"("gate_dbfs":-55.0,"fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":250.5,)"
                     R"("high_cut_hz":4000.0,"presence_db":0.0,"compression":0.0})"));
}

std::string preview_args(std::size_t samples, std::int16_t value = 0, std::string_view session = "s") {
  std::string pcm;
  // The comma goes before each sample except the first, so no samples give an empty list and three
  // zeros give `0,0,0`.
  for (std::size_t i = 0; i < samples; ++i) pcm += (i ? "," : "") + std::to_string(value);
  return fmt::format(R"({{"req":{{"session":"{}","reset":true,"pcm":[{}],"bypass":false,"last":false}}}})", session,
                     pcm);
}

TEST(TuningReplies, PreviewOfSilenceAndItsLimits) {
  Desk desk;
  const auto a = call_now(desk.handler, "tuning_preview", preview_args(160));
  ASSERT_TRUE(a.ok) << a;
  EXPECT_THAT(a.json, StartsWith(R"({"pcm":[)"));
  // Silence has no finite level in decibels, and JSON cannot hold an infinity, so the reply gives
  // the floor of -120.0.
  EXPECT_THAT(a.json, HasSubstr(R"(],"inputDb":-120.0,"gainDb":)"));
  // One sample over the limit of 8000. The next check does the same for the session name, with 65
  // letters against a limit of 64.
  EXPECT_EQ(call_now(desk.handler, "tuning_preview", preview_args(8001)), rejected_text("pcm は 8000 サンプルまでです"));
  EXPECT_EQ(call_now(desk.handler, "tuning_preview", preview_args(1, 0, std::string(65, 'n'))),
            rejected_text("session の名前は 64 文字までです"));
  // 40000 does not fit a signed 16-bit sample, whose top is 32767. It is refused while the
  // arguments are read, so the text names the argument and not the preview's own limits.
  EXPECT_THAT(call_now(desk.handler, "tuning_preview", R"({"req":{"session":"s","reset":true,"pcm":[40000],)"
                                                       R"("bypass":false,"last":false}})")
                  .json,
              StartsWith(R"("invalid args `req` for command `tuning_preview`: invalid value: integer `40000`)"));
  EXPECT_EQ(call_now(desk.handler, "tuning_preview", "{}"), rejected_text("command tuning_preview missing required key req"));
}

// ---- the audio feed ----

std::string pcm_args(std::string_view track, std::size_t samples, int value = 100) {
  std::string pcm;
  // Four characters per sample suit the default value, `100` and its comma. Other values also
  // work, since the string grows when it has to.
  pcm.reserve(samples * 4);
  for (std::size_t i = 0; i < samples; ++i) {
    if (i) pcm += ',';
    pcm += std::to_string(value);
  }
  return fmt::format(R"({{"track":"{}","pcm":[{}]}})", track, pcm);
}

TEST(AudioFeed, APushOutOfRangeChangesNothing) {
  Desk desk;
  // The first sample is valid and the second is one above the top of the range. The track count at
  // the end shows that the valid part was not kept either.
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", R"({"track":"v1","pcm":[1,32768]})"),
            rejected_text("invalid args `pcm` for command `audio_output_push`: invalid value: integer `32768`, "
                          "expected i16"));
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", R"({"track":"v1","pcm":[-32769]})"),
            rejected_text("invalid args `pcm` for command `audio_output_push`: invalid value: integer `-32769`, "
                          "expected i16"));
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", R"({"pcm":[1]})"),
            rejected_text("command audio_output_push missing required key track"));
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", R"({"track":"v1","pcm":[0.5]})"),
            rejected_text("invalid args `pcm` for command `audio_output_push`: invalid type: floating point `0.5`, "
                          "expected i16"));
  EXPECT_EQ(desk.mixer->track_count(), 0u);
}

TEST(AudioFeed, PushesFollowTheTrackRules) {
  Desk desk;
  // Looks the track up afresh at each use. The result is optional and is used below without a
  // check, so it suits only tracks that a push has already created.
  auto info = [&](std::string_view t) { return desk.mixer->track_info(t); };
  // An empty push creates nothing.
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", R"({"track":"none","pcm":[]})"), resolved("null"));
  EXPECT_EQ(desk.mixer->track_count(), 0u);
  // The first push waits 400 samples; the next keeps the position; -32768 and 32767 are in range.
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", R"({"track":"v1","pcm":[-32768,32767,0]})"), resolved("null"));
  EXPECT_EQ(info("v1")->position, -400.0);
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("v1", 10)), resolved("null"));
  // The 3 samples of the first push and the 10 of this one. The position is unchanged because
  // nothing has been played in between.
  EXPECT_EQ(info("v1")->length, 13u);
  EXPECT_EQ(info("v1")->position, -400.0);
  // 100,000 at once onto an empty track: the last 80,000 stay, still waiting.
  EXPECT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("big", 100'000)), resolved("null"));
  // The oldest 20,000 of the 100,000 samples are dropped. The position is still negative, that is,
  // waiting, so the trimming does not move it.
  EXPECT_EQ(info("big")->length, 80'000u);
  EXPECT_EQ(info("big")->position, -400.0);
}

TEST(AudioFeed, TheCapMovesAPlayingPositionBackButNotBelowZero) {
  Desk desk;
  // 79,000 stays under the cap of 80,000, so the first push loses nothing and the position starts
  // at -400.
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("t", 79'000)), resolved("null"));
  // Playing drops what the interpolator has passed and leaves the position a few samples in.
  std::vector<float> out(5400);
  // The output runs at the track's own rate, so 5,400 frames cover the wait of 400 and about 5,000
  // samples of sound.
  desk.mixer->render_mix(out, 1, audio_out::kTrackRate);
  const auto played = *desk.mixer->track_info("t");
  // The next step takes 3 off the position. If it were not above 3, the stop at zero would hide
  // whether the exact amount was subtracted.
  ASSERT_GT(played.position, 3.0);
  // Three samples over the cap: the position moves back by three.
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("t", 80'000 - played.length + 3)), resolved("null"));
  EXPECT_EQ(desk.mixer->track_info("t")->length, 80'000u);
  EXPECT_EQ(desk.mixer->track_info("t")->position, played.position - 3.0);
  // Far over: it stops at 0.
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("t", 1'000)), resolved("null"));
  EXPECT_EQ(desk.mixer->track_info("t")->length, 80'000u);
  EXPECT_EQ(desk.mixer->track_info("t")->position, 0.0);
}

TEST(AudioFeed, GainsAreClampedAndReplaceTheMapWhole) {
  Desk desk;
  // Gains are held to 0 through 1: the master of 2 and the gain of 3 become 1, and -1 becomes 0.
  // Track `b` gives no pan and gets `both`, and the unknown key `x` is ignored.
  ASSERT_EQ(call_now(desk.handler, "audio_output_gains",
                     R"({"master":2,"tracks":{"a":{"gain":3,"pan":"left"},"b":{"gain":0.5},"c":{"gain":-1,"pan":"right","x":1}}})"),
            resolved("null"));
  EXPECT_EQ(desk.mixer->master_gain(), 1.0f);
  EXPECT_EQ(desk.mixer->track_mix("a"), (audio_out::TrackMix{1.0f, audio_out::Pan::left}));
  EXPECT_EQ(desk.mixer->track_mix("b"), (audio_out::TrackMix{0.5f, audio_out::Pan::both}));
  EXPECT_EQ(desk.mixer->track_mix("c"), (audio_out::TrackMix{0.0f, audio_out::Pan::right}));
  ASSERT_EQ(call_now(desk.handler, "audio_output_gains", R"({"master":-0.5,"tracks":{"b":{"gain":0.25}}})"),
            resolved("null"));
  EXPECT_EQ(desk.mixer->master_gain(), 0.0f);
  // `a` was not in the second map, so its entry is gone and not kept at the old value. A caller
  // has to send every track it wants to keep.
  EXPECT_EQ(desk.mixer->track_mix("a"), std::nullopt);
  EXPECT_EQ(desk.mixer->track_mix("b"), (audio_out::TrackMix{0.25f, audio_out::Pan::both}));
  // An empty map is valid and removes the remaining entries, while the master is still set.
  ASSERT_EQ(call_now(desk.handler, "audio_output_gains", R"({"master":0.75,"tracks":{}})"), resolved("null"));
  EXPECT_EQ(desk.mixer->master_gain(), 0.75f);
  EXPECT_EQ(desk.mixer->track_mix("b"), std::nullopt);
}

TEST(AudioFeed, ARefusedGainsCallChangesNothing) {
  Desk desk;
  // The starting values differ from those in the refused calls, so a partly applied call would
  // show up in the checks at the end.
  ASSERT_EQ(call_now(desk.handler, "audio_output_gains", R"({"master":0.5,"tracks":{"a":{"gain":0.5}}})"),
            resolved("null"));
  struct Case {
    const char* args;
    const char* text;
  };
  // In most of these cases the master of 1 is valid and the fault is in `tracks`. The master must
  // still stay at 0.5, so nothing may be applied until both arguments have been read.
  for (const Case& c : {
           Case{R"({"master":1,"tracks":{"a":{"pan":"left"}}})",
                "invalid args `tracks` for command `audio_output_gains`: missing field `gain`"},
           Case{R"({"master":1,"tracks":{"a":{"gain":1,"pan":"center"}}})",
                "invalid args `tracks` for command `audio_output_gains`: unknown variant `center`, expected one of "
                "`left`, `both`, `right`"},
           Case{R"({"master":"1","tracks":{}})",
                "invalid args `master` for command `audio_output_gains`: invalid type: string \"1\", expected f32"},
           Case{R"({"master":1,"tracks":[]})",
                "invalid args `tracks` for command `audio_output_gains`: invalid type: sequence, expected a map"},
           Case{R"({"master":1})", "command audio_output_gains missing required key tracks"},
       }) {
    EXPECT_EQ(call_now(desk.handler, "audio_output_gains", c.args), rejected_text(c.text)) << c.args;
  }
  EXPECT_EQ(desk.mixer->master_gain(), 0.5f);
  EXPECT_EQ(desk.mixer->track_mix("a"), (audio_out::TrackMix{0.5f, audio_out::Pan::both}));
}

TEST(AudioFeed, ClearingEmptiesTracksAndKeepsThem) {
  Desk desk;
  // Clearing a track that does not exist succeeds and does not create it.
  EXPECT_EQ(call_now(desk.handler, "audio_output_clear_track", R"({"track":"never"})"), resolved("null"));
  EXPECT_EQ(desk.mixer->track_count(), 0u);
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("a", 5000)), resolved("null"));
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("b", 50)), resolved("null"));
  // 600 frames go past the wait of 400, so track `a` is about 200 samples into its sound and the
  // clearing below has a position to reset.
  std::vector<float> out(600);
  desk.mixer->render_mix(out, 1, audio_out::kTrackRate);
  ASSERT_GT(desk.mixer->track_info("a")->position, 0.0);
  EXPECT_EQ(call_now(desk.handler, "audio_output_clear_track", R"({"track":"a"})"), resolved("null"));
  EXPECT_EQ(desk.mixer->track_info("a")->length, 0u);
  EXPECT_EQ(desk.mixer->track_info("a")->position, 0.0);
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("b", 10)), resolved("null"));
  EXPECT_EQ(call_now(desk.handler, "audio_output_clear"), resolved("null"));
  // Both tracks are still there with nothing in them: clearing drops the samples and not the
  // track.
  EXPECT_EQ(desk.mixer->track_count(), 2u);
  EXPECT_EQ(desk.mixer->track_info("b")->length, 0u);
  // A push onto an emptied track counts as a first push again, so the position goes back to -400
  // and the track waits once more.
  ASSERT_EQ(call_now(desk.handler, "audio_output_push", pcm_args("b", 10)), resolved("null"));
  EXPECT_EQ(desk.mixer->track_info("b")->position, -400.0);
}

// These commands are answered through the task runtime, so `call_task` waits for the answer. The
// scripted host then shows which stream was opened.
TEST(AudioOutputs, ListsAndSwitchesThroughTheWorker) {
  Desk desk;
  EXPECT_EQ(call_task(desk.handler, "audio_outputs"),
            resolved(R"({"supported":true,"devices":[{"id":"fake:speakers","name":"スピーカー"}]})"));
  EXPECT_EQ(call_task(desk.handler, "audio_output_select", R"({"id":"fake:speakers"})"), resolved("null"));
  // Choosing the device must have opened a stream and started it, not just stored the id.
  ASSERT_NE(desk.host->last_stream(), nullptr);
  EXPECT_TRUE(desk.host->last_stream()->started());
  const auto missing = call_task(desk.handler, "audio_output_select", R"({"id":"fake:gone"})");
  EXPECT_FALSE(missing.ok);
  // The wording of this error is left open. The check asks only that the rejection is a JSON
  // string.
  EXPECT_THAT(missing.json, StartsWith("\""));
  // Null and an absent key are both accepted as no particular device, while the number sent
  // further down is refused.
  EXPECT_EQ(call_task(desk.handler, "audio_output_select", R"({"id":null})"), resolved("null"));
  EXPECT_EQ(call_task(desk.handler, "audio_output_select", "{}"), resolved("null"));
  EXPECT_EQ(call_task(desk.handler, "audio_output_select", R"({"id":7})"),
            rejected_text("invalid args `id` for command `audio_output_select`: invalid type: integer `7`, expected a "
                          "string"));
  // A host that cannot list its devices gives an empty list, not a rejection, and `supported`
  // stays true, so the page can still show its device menu.
  desk.host->fail_enumeration("no sound");
  EXPECT_EQ(call_task(desk.handler, "audio_outputs"), resolved(R"({"supported":true,"devices":[]})"));
}

}  // namespace
}  // namespace orvek::desktop::commands
