/*
 * Configures, starts and stops radios on an engine and checks what comes out: the states, the
 * radio_status events, the log texts and the setup handed to each decode thread. Rig subscribes to
 * the events before it builds the engine, so no status is missed, and its statuses() empties the
 * queue, which lets a test check one step at a time. Several tests replace the decode thread or
 * the starting of threads through EngineSeams. The replaced decode thread reports back through a
 * shared DecodeLog, which a test reads after waiting on it or after the session has been stopped.
 */
#include "engine/engine.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/tavel/datalink/table_loading.h"
#include "engine/session_callbacks.h"
#include "engine/tests/session_fixtures.h"
#include "engine/tests/table_registry.h"
#include "sdr/source.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

// The log target of the session messages. RingSink::texts tells it apart from the plain
// "orvek_engine" that the table warning uses, so neither list holds the other's messages.
constexpr std::string_view kWorker = "orvek_engine::worker";

using testing::registry_set;

// Two presets with the same channel: "p" names a table set the registry has, "nameless" one it
// lacks. Any other id, such as "deleted" below, is a missing preset.
std::shared_ptr<const config::PresetList> presets() {
  auto list = std::make_shared<config::PresetList>();
  const config::Preset p = orvek::engine::testing::one_channel_preset();
  list->presets.push_back(p);
  config::Preset q = p;
  q.id = "nameless";
  q.tables = "nope";
  list->presets.push_back(q);
  return list;
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. The pointer
    // it returns leads into the array, and assigning it to path copies the text before the array
    // goes away.
    char pattern[] = "/tmp/orvek-engine-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The configured rate differs from every rate in the side files below, so a test can tell which of
// the two a session used.
config::RadioConfig cu8_radio(std::string id, fs::path path, std::string preset = "p") {
  config::RadioConfig r;
  r.id = std::move(id);
  r.device.kind = config::DeviceSelector::Cu8{path.string()};
  r.sample_rate = 1'024'000;
  r.center_hz = 100'000'000;
  r.preset = std::move(preset);
  r.monitored = {"d1"};
  return r;
}

// What the decode threads of an engine were given and saw.
struct DecodeLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DecodeThreadSetup> setups;
  int stops = 0;
  // One entry per decode thread: whether it saw both stops before its limit.
  std::vector<bool> saw_all_stops;

  // Checks the predicate under the mutex after each notification and gives up after 20 seconds
  // with false, so a thread that never reports fails the test instead of hanging it. The mutex is
  // free again on return, so callers lock it before they read the log.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
};

struct Rig {
  explicit Rig(EngineSeams seams = {}) {
    registry_set();
    engine = std::make_unique<Engine>(events, presets(), nullptr, std::make_shared<ConstellationWatch>(),
                                      std::move(seams));
  }
  // The radio_status events published so far.
  std::vector<RadioStatusEvent> statuses() {
    std::vector<RadioStatusEvent> out;
    // Takes what is queued without waiting and drops events of other kinds. A second call returns
    // only what was published after the first.
    while (auto e = watch.try_recv())
      if (const auto* r = std::get_if<RadioStatusEvent>(&**e)) out.push_back(*r);
    return out;
  }
  // The order of these members matters. watch is made from events, and engine comes last so that
  // it is destroyed first, while the sender it was given still exists.
  EngineEventSender events{1024};
  EngineEventSender::Receiver watch = events.subscribe();
  std::unique_ptr<Engine> engine;
};

// A decode thread that keeps its setup and ends at once, so the reader ends too.
EngineSeams keeping_seams(std::shared_ptr<DecodeLog> log) {
  EngineSeams seams;
  // The lambda shares ownership of the log, so the log lives as long as the thread function that
  // writes to it.
  seams.session.decode = [log](DecodeThreadSetup s) {
    std::lock_guard lock(log->mutex);
    // Only the figures are kept: the queue's receiving end is dropped here.
    s.blocks = Receiver<sdr::ReaderMessage>();
    log->setups.push_back(std::move(s));
    log->changed.notify_all();
  };
  return seams;
}

TEST(Engine, StatesInByteOrderOfTheIds) {
  Rig rig;
  for (const char* id : {"b", "a", "ab", "\xc3\xa9", "B"}) rig.engine->put_radio(cu8_radio(id, "/nowhere"));
  std::vector<std::string> ids;
  for (const RadioStateEntry& e : rig.engine->states()) {
    ids.push_back(e.radio_id);
    EXPECT_EQ(e.state, (RadioState{RadioState::Idle{}}));
  }
  // Bytes compare as unsigned: "B" is 0x42, "a" 0x61, "b" 0x62, and the two-byte letter starts
  // with 0xC3 and comes last. "a" precedes "ab" because it is a prefix of it.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(Engine, AMissingPresetIsOneErrorEventWithoutAnOpeningOne) {
  Rig rig;
  rig.engine->put_radio(cu8_radio("x", "/nowhere", "deleted"));
  rig.engine->start_session("x");
  const auto s = rig.statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].radio_id, "x");
  EXPECT_EQ(s[0].state, (RadioState{RadioState::Error{"プリセットが見つからない"}}));
  EXPECT_FALSE(s[0].playback);
  const RadioSession* e = rig.engine->entry("x");
  // Channels and tables come from the preset, so without one both stay empty. When only the
  // recording is missing, as in the next test, they are filled in.
  EXPECT_TRUE(e->channels.empty());
  EXPECT_TRUE(e->tables.empty());
  EXPECT_EQ(rig.engine->states()[0].state, s[0].state);

  // An id that is not configured: nothing at all.
  rig.engine->start_session("y");
  rig.engine->stop_session("y");
  EXPECT_TRUE(rig.statuses().empty());
  EXPECT_EQ(rig.engine->states().size(), 1u);
  // Stopping the entry in error clears it to idle, and an idle one stays idle.
  rig.engine->stop_session("x");
  EXPECT_EQ(rig.engine->states()[0].state, (RadioState{RadioState::Idle{}}));
  rig.engine->stop_session("x");
  EXPECT_EQ(rig.engine->states()[0].state, (RadioState{RadioState::Idle{}}));
}

TEST(Engine, AMissingRecordingIsTheSystemsTextAfterTheOpeningEvent) {
  log::RingSink sink;
  Rig rig;
  rig.engine->put_radio(cu8_radio("x", "/nowhere/at/all.cu8"));
  rig.engine->start_session("x");
  // The expected text is built from the error number, so the test does not depend on the wording
  // of the system's message.
  const std::string text = sdr::os_error(ENOENT).display();
  const auto s = rig.statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].state, (RadioState{RadioState::Opening{}}));
  EXPECT_EQ(s[1].state, (RadioState{RadioState::Error{text}}));
  // The preset was resolved before the device was opened, so its tables and channels remain in the
  // entry after the failure.
  EXPECT_EQ(rig.engine->entry("x")->tables, "orv-std");
  EXPECT_EQ(rig.engine->entry("x")->channels.size(), 1u);
  EXPECT_EQ(sink.texts(kWorker),
            (std::vector<std::string>{"x: デバイスを開いている", "x: デバイスを開けなかった: " + text}));
}

TEST(Engine, RecordedFileStartTimeRateAndFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> side;  // the side file's text, none: no side file
    std::optional<std::string> started_utc;
    double rate;
    bool warned;
  };
  // In the first case 48,000 samples at 2,400,000 a second are 20 ms, so 05.678 becomes 05.658. A
  // start time one character short is dropped while the side file's rate still counts. A side file
  // without a centre frequency or with a repeated key is discarded whole: the configured rate
  // applies and a warning is logged. With no side file the same rate applies silently.
  const Case cases[] = {
      {"pre-roll subtracted",
       R"({"sample_rate": 2400000, "center_hz": 158000000, "started_utc": "20240102_030405678", "preroll_samples": 48000})",
       "2024-01-02T03:04:05.658Z", 2'400'000, false},
      {"no start time", R"({"sample_rate": 2400000, "center_hz": 1})", std::nullopt, 2'400'000, false},
      {"17 characters", R"({"sample_rate": 2400000, "center_hz": 1, "started_utc": "20240102_03040567"})", std::nullopt,
       2'400'000, false},
      {"no side file", std::nullopt, std::nullopt, 1'024'000, false},
      {"malformed side file", R"({"sample_rate": 2400000})", std::nullopt, 1'024'000, true},
      {"repeated key", R"({"sample_rate": 1, "sample_rate": 2, "center_hz": 1})", std::nullopt, 1'024'000, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path rec = dir.path / "r.cu8";
    // Two bytes make a sample, so 4,000 bytes are the 2,000 samples expected as the total below.
    write_file(rec, std::string(4000, '\x80'));
    if (c.side) write_file(dir.path / "r.cu8.json", *c.side);
    auto log = std::make_shared<DecodeLog>();
    log::RingSink sink;
    Rig rig(keeping_seams(log));
    rig.engine->put_radio(cu8_radio("f", rec));
    rig.engine->start_session("f");
    ASSERT_TRUE(log->wait([](DecodeLog& l) { return !l.setups.empty(); })) << c.name;
    rig.engine->stop_session("f");
    std::lock_guard lock(log->mutex);
    const DecodeThreadSetup& s = log->setups[0];
    ASSERT_TRUE(s.shared.playback) << c.name;
    const PlaybackLink& p = *s.shared.playback;
    EXPECT_EQ(p.started_utc, c.started_utc) << c.name;
    EXPECT_EQ(p.sample_rate, c.rate) << c.name;
    EXPECT_EQ(s.sample_rate, c.rate) << c.name;
    EXPECT_EQ(p.control->snapshot().total, 2000u) << c.name;
    // The recording has a clock of its own exactly when its start time is known.
    EXPECT_EQ(static_cast<bool>(p.clock), c.started_utc.has_value()) << c.name;
    EXPECT_EQ(s.replay_clock, p.clock) << c.name;
    if (p.clock) {
      EXPECT_EQ(p.clock->start().rfc3339_utc(), *c.started_utc) << c.name;
      EXPECT_EQ(s.clock.get(), p.clock.get()) << c.name << ": the session runs on the recording's clock";
    }
    // No output was set, so the default folder applies. The subfolder is "replay" although the
    // radio's id is "f".
    EXPECT_EQ(s.output.dir, config::default_output_dir().dir / "replay") << c.name;
    ASSERT_TRUE(s.tcp_sink) << c.name;
    EXPECT_EQ(s.tcp_sink, rig.engine->tcp_sink_slot()) << c.name << ": every session's recorder reaches the one sink";
    bool warned = false;
    for (const std::string& t : sink.texts(kWorker))
      warned |= t.starts_with("f: サイドカー JSON を使えないので設定のサンプルレートで再生する: ");
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

TEST(Engine, TheWarningCarriesTheDiscardedError) {
  TempDir dir;
  const fs::path rec = dir.path / "r.cu8";
  write_file(rec, std::string(4000, '\x80'));
  write_file(dir.path / "r.cu8.json", R"({"sample_rate": 0, "center_hz": 1})");
  // Parsing the same text directly yields the error the engine should have met, so the warning can
  // be compared in full without fixing its wording here.
  auto side = sdr::read_sidecar(R"({"sample_rate": 0, "center_hz": 1})");
  ASSERT_FALSE(side);
  auto log = std::make_shared<DecodeLog>();
  log::RingSink sink;
  Rig rig(keeping_seams(log));
  rig.engine->put_radio(cu8_radio("f", rec));
  rig.engine->start_session("f");
  rig.engine->stop_session("f");
  const auto texts = sink.texts(kWorker);
  // Searched for rather than compared as a whole list, because the message about opening the
  // device has the same target.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "f: サイドカー JSON を使えないので設定のサンプルレートで再生する: " + side.error().display()),
            texts.end());
}

TEST(Engine, TableSetsFromTheRegistry) {
  TempDir dir;
  write_file(dir.path / "r.cu8", std::string(40, '\x80'));
  // With "nameless" the session still starts: it gets the empty table set and logs one warning.
  // With "p" it gets the registered set and logs nothing under that target.
  for (const bool present : {true, false}) {
    auto log = std::make_shared<DecodeLog>();
    log::RingSink sink;
    Rig rig(keeping_seams(log));
    rig.engine->put_radio(cu8_radio("f", dir.path / "r.cu8", present ? "p" : "nameless"));
    rig.engine->start_session("f");
    ASSERT_TRUE(log->wait([](DecodeLog& l) { return !l.setups.empty(); }));
    rig.engine->stop_session("f");
    std::lock_guard lock(log->mutex);
    const DecodeThreadSetup& s = log->setups[0];
    EXPECT_EQ(s.tables, present ? registry_set() : datalink::data_tables()->empty_set);
    EXPECT_EQ(sink.texts("orvek_engine"),
              present ? std::vector<std::string>{}
                      : std::vector<std::string>{"対応表 nope は 1 つも無い（名前は不明で出す）"});
    ASSERT_TRUE(s.channels);
    EXPECT_EQ(*s.channels, rig.engine->entry("f")->channels);
  }
}

TEST(Engine, AThreadThatCannotStartIsTheErrorState) {
  TempDir dir;
  write_file(dir.path / "r.cu8", std::string(40, '\x80'));
  EngineSeams seams;
  // Reports a failure without ever running the function it was handed, so neither a reader nor a
  // decode thread exists in this test.
  seams.session.spawn = [](std::string_view, std::move_only_function<void()>) -> std::expected<Joinable, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  Rig rig(std::move(seams));
  rig.engine->put_radio(cu8_radio("f", dir.path / "r.cu8"));
  rig.engine->start_session("f");
  const auto s = rig.statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].state, (RadioState{RadioState::Opening{}}));
  EXPECT_EQ(s[1].state, (RadioState{RadioState::Error{"Resource temporarily unavailable"}}));
  EXPECT_FALSE(rig.engine->entry("f")->running);
}

TEST(Engine, StopAllTellsEverySessionBeforeWaitingForAny) {
  TempDir dir;
  write_file(dir.path / "r.cu8", std::string(40, '\x80'));
  auto log = std::make_shared<DecodeLog>();
  EngineSeams seams;
  // Each decode thread, once told to stop, waits until both were told: a stop_all that joined the first before
  // telling the second would leave the first waiting until its limit.
  seams.session.decode = [log](DecodeThreadSetup s) {
    for (;;) {
      auto c = s.commands.recv();
      // An empty result means that the sending side is gone, which ends the wait just as a Stop
      // does. Other commands are ignored.
      if (!c || std::holds_alternative<SessionCommand::Stop>(c->kind)) break;
    }
    std::unique_lock lock(log->mutex);
    ++log->stops;
    log->changed.notify_all();
    // The wait releases the mutex, so the other thread can raise stops to 2, and holds it again
    // when the result is stored. If the sessions were stopped one after the other, the first would
    // time out with stops at 1 and the list would be false, true.
    log->saw_all_stops.push_back(
        log->changed.wait_for(lock, std::chrono::seconds(20), [&] { return log->stops == 2; }));
  };
  Rig rig(std::move(seams));
  rig.engine->put_radio(cu8_radio("a", dir.path / "r.cu8"));
  rig.engine->put_radio(cu8_radio("b", dir.path / "r.cu8"));
  rig.engine->start_session("a");
  rig.engine->start_session("b");
  ASSERT_TRUE(rig.engine->entry("a")->running && rig.engine->entry("b")->running);
  rig.engine->stop_all();
  // Read without the lock, as both decode threads have ended once stop_all returns.
  EXPECT_EQ(log->saw_all_stops, (std::vector<bool>{true, true}));
  for (const RadioStateEntry& e : rig.engine->states()) EXPECT_EQ(e.state, (RadioState{RadioState::Idle{}}));
  EXPECT_FALSE(rig.engine->entry("a")->running);
  EXPECT_EQ(rig.engine->config().radios.size(), 2u) << "the entries and the configuration stay";
}

TEST(Engine, ARunningSessionShowsReconnectingUntilStopped) {
  TempDir dir;
  write_file(dir.path / "r.cu8", std::string(40, '\x80'));
  Rig rig;
  config::OutputConfig output;
  output.dir = dir.path / "out";  // the session's files stay in the test's folder
  rig.engine->set_output(output);
  rig.engine->put_radio(cu8_radio("f", dir.path / "r.cu8"));
  rig.engine->start_session("f");
  const RunningSession& running = *rig.engine->entry("f")->running;
  // Wait until the decode thread has taken the session to Running.
  for (;;) {
    // The limit starts anew with each event, so it bounds the gap between events and not the whole
    // wait.
    auto e = rig.watch.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(e);
    const auto* r = std::get_if<RadioStatusEvent>(&**e);
    // The report below must come after this change, or the decode thread could overwrite
    // Reconnecting with Running.
    if (r && r->state == RadioState{RadioState::Running{}}) break;
  }
  // Called directly in place of a source that lost its connection, since a recording has none to
  // lose.
  on_source_reconnect(running.shared(), std::string("つなぎ直し中"));
  EXPECT_EQ(rig.engine->states()[0].state, (RadioState{RadioState::Reconnecting{"つなぎ直し中"}}));
  rig.engine->stop_session("f");
  EXPECT_EQ(rig.engine->states()[0].state, (RadioState{RadioState::Idle{}}));
}

}  // namespace
}  // namespace orvek::engine
