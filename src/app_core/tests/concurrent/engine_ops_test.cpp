// The operations on a real engine whose receivers play recordings, over a real data folder: what the engine runs,
// what reaches config.json, which application events go out and in which order against the file.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_core/tests/app_fixture.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/log.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using config::RadioConfig;
using engine::RadioState;
using testing::AppFixture;
using testing::cu8_radio;
using testing::slurp;

// Rendering the entries as JSON lets a test compare codes, receiver ids, messages and key order in
// a single string.
std::string text_of(const std::vector<config::ConfigErrorEntry>& entries) {
  std::string out;
  json::Writer w(out);
  config::write_json(w, entries);
  return out;
}

// The exact bytes config.json should hold for `c`, made by the same function the writer's format
// comes from.
std::string file_text(const AppConfig& c) { return *config_file_text(c); }

// A session moves from Opening to Running on its own time, so a test that has just started one has
// to accept both.
bool receiving(const RadioState& s) {
  return std::holds_alternative<RadioState::Opening>(s.kind) || std::holds_alternative<RadioState::Running>(s.kind);
}

// The recording is written into the fixture's folder, so `app` has to be declared, and therefore
// built, before it.
struct EngineOps : ::testing::Test {
  AppFixture app;
  fs::path recording = testing::write_cu8(app.dir / "rec.cu8", 65'536);

  // Captures go below the test's folder, and the receiver plays the fixture's recording, so this
  // configuration is accepted as it stands.
  AppConfig one_radio() {
    AppConfig c;
    c.output.dir = app.dir / "captures";
    c.radios = {cu8_radio("r1", recording)};
    return c;
  }
  // Two results are nested here: the outer one says whether the task ended normally and is
  // unwrapped, the inner one is the operation's own answer. Tests that expect an abnormal end call
  // app.run themselves.
  ops::ConfigResult apply(AppConfig c) { return *app.run(ops::apply_config(app.state, app.pool(), std::move(c))); }
  ops::ConfigResult patch(std::string id, RadioPatch p) {
    return *app.run(ops::apply_patch(app.state, app.pool(), std::move(id), std::move(p)));
  }
  const fs::path& config_path() { return app.state->config_path(); }
};

TEST_F(EngineOps, AcceptedConfigurationRunsAndAWindowReloadingOnTheEventReadsTheNewFile) {
  // Something older in the file, which a reload before the write would read.
  ASSERT_TRUE(write_config_file(config_path(), AppConfig{}));
  const AppConfig c = one_radio();
  // Subscribed before the apply, since a receiver sees only what is sent after it was made; a
  // later subscription could leave the reader waiting for good.
  auto window = app.state->subscribe_events();
  std::string reloaded;
  // The reader behaves like a window: it blocks until the event and reads the file right away. Had
  // the event gone out before the write, it would find the default configuration stored above.
  std::thread reader([&] {
    if (auto e = window.recv(); e && **e == AppEvent::ConfigChanged) reloaded = slurp(config_path());
  });
  ASSERT_TRUE(apply(c));
  reader.join();
  EXPECT_EQ(reloaded, file_text(c));
  // The fixture has its own receiver, so the event the reader thread took is still there to be
  // counted: exactly one for one apply.
  EXPECT_EQ(app.events(), std::vector<AppEvent>{AppEvent::ConfigChanged});
  const auto states = ops::states(*app.state);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(receiving(states[0].state)) << "the engine runs the receiver";
  EXPECT_EQ(app.engine_config(), c);
}

TEST_F(EngineOps, ApplyingAgainRestartsOnlyChangedReceiversAndStopsRemovedOnes) {
  AppConfig c = one_radio();
  c.radios.push_back(cu8_radio("r2", recording));
  ASSERT_TRUE(apply(c));
  // Reaches into the running session for its stop flag, so `id` must have a session when this is
  // called.
  auto stop_flag = [&](const char* id) {
    return app.state->engine()->with(
        [&](engine::Engine& e, EngineCalls&) { return e.entry(id)->running->stop_flag(); });
  };
  // Both flags are fetched before the second apply and so belong to the first sessions. Afterwards
  // they tell a session that was kept from one that was replaced, which the state alone cannot, as
  // both receivers are receiving again.
  const auto r1_flag = stop_flag("r1");
  const auto r2_flag = stop_flag("r2");
  c.radios[0].label = "名前を変えた";
  c.radios[1].ppm = 1.5;
  ASSERT_TRUE(apply(c));
  EXPECT_FALSE(r1_flag->load()) << "a new label alone keeps the session";
  EXPECT_TRUE(r2_flag->load()) << "a changed receiving setting restarts it";
  // The states are sorted by id, so index 1 is r2, now running in a new session.
  EXPECT_TRUE(receiving(ops::states(*app.state)[1].state));
  // The label reached the engine's copy even though r1's session was not restarted.
  EXPECT_EQ(app.engine_radio("r1").label, "名前を変えた");
  EXPECT_EQ(app.engine_radio("r2").ppm, 1.5);

  c.radios.pop_back();
  ASSERT_TRUE(apply(c));
  const auto states = ops::states(*app.state);
  ASSERT_EQ(states.size(), 1u) << "a receiver no longer configured is stopped and its entry goes";
  EXPECT_EQ(states[0].radio_id, "r1");
  EXPECT_TRUE(receiving(states[0].state));
  EXPECT_EQ(app.engine_config(), c);
}

TEST_F(EngineOps, RefusedConfigurationIsTheListWithTheFileUnchangedAndNoEvent) {
  AppConfig c = one_radio();
  c.radios[0].preset = "nope";
  // A good configuration is put in the file directly, without the engine, so there are bytes to
  // compare and the engine still starts with no receivers.
  ASSERT_TRUE(write_config_file(config_path(), one_radio()));
  const std::string before = slurp(config_path());
  auto refused = apply(c);
  ASSERT_FALSE(refused);
  // The entry names the receiver under "radio", unlike the save entry, which concerns the file as
  // a whole and has no such key.
  EXPECT_EQ(text_of(refused.error()),
            R"j([{"code":"unknown_preset","radio":"r1","message":"無線機 r1: プリセットが選ばれていないか、見つからない"}])j");
  EXPECT_EQ(slurp(config_path()), before);
  EXPECT_TRUE(app.events().empty());
  // The check comes before any change to the engine: not even an entry for the refused receiver is
  // left.
  EXPECT_TRUE(ops::states(*app.state).empty()) << "the engine changed nothing";
}

TEST_F(EngineOps, AFolderInPlaceOfTheFileStillRunsTheConfigurationAndAnswersOneSaveEntry) {
  // A folder now occupies the path of config.json, so the new file cannot be moved into place.
  fs::create_directories(config_path());
  auto applied = apply(one_radio());
  ASSERT_FALSE(applied);
  ASSERT_EQ(applied.error().size(), 1u);
  // Only the start is compared, because the reason that follows comes from the failing file
  // operation.
  EXPECT_EQ(text_of(applied.error()).rfind(R"j([{"code":"save","message":"設定の保存に失敗: )j", 0), 0u)
      << text_of(applied.error());
  // The engine already runs the new configuration when the write fails, so windows still have to
  // be told.
  EXPECT_EQ(app.events(), std::vector<AppEvent>{AppEvent::ConfigChanged}) << "sent after the failed write";
  EXPECT_TRUE(fs::is_directory(config_path()));
  const auto states = ops::states(*app.state);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(receiving(states[0].state));
}

TEST_F(EngineOps, APatchBeforeAnyApplyKeepsTheStoredReceivers) {
  AppConfig stored = one_radio();
  stored.radios.push_back(cu8_radio("r2", recording));
  // Only the file knows the receivers here. A patch that saved the engine's own, still empty,
  // configuration would wipe both of them.
  ASSERT_TRUE(write_config_file(config_path(), stored));
  RadioPatch p;
  p.monitored = std::vector<std::string>{"d1", "v1"};
  p.gain_auto = true;
  ASSERT_TRUE(patch("r1", p));
  // Built from the stored configuration with two fields of r1 changed, so the comparison also
  // proves that r2 came through untouched.
  AppConfig expected = stored;
  expected.radios[0].monitored = {"d1", "v1"};
  expected.radios[0].gain_auto = true;
  EXPECT_EQ(slurp(config_path()), file_text(expected));
  EXPECT_EQ(app.events(), std::vector<AppEvent>{AppEvent::ConfigChanged});
  EXPECT_TRUE(ops::states(*app.state).empty()) << "the engine knows no receiver yet";
}

TEST_F(EngineOps, APatchOfARunningReceiverReachesEngineAndFile) {
  ASSERT_TRUE(apply(one_radio()));
  (void)app.events();
  RadioPatch p;
  // The gain kind differs from the one the receiver was built with, so the patch has to replace
  // the whole gain, not just a number in it.
  p.gain = config::GainConfig{config::GainConfig::SpyServer{7}};
  p.gain_auto = true;
  ASSERT_TRUE(patch("r1", p));
  AppConfig expected = one_radio();
  expected.radios[0].gain = *p.gain;
  expected.radios[0].gain_auto = true;
  // The patch is checked in three places: the engine's entry, the configuration the engine reports
  // and the file. All three have to agree.
  EXPECT_EQ(app.engine_radio("r1"), expected.radios[0]);
  EXPECT_EQ(app.engine_config(), expected);
  EXPECT_EQ(slurp(config_path()), file_text(expected));
  EXPECT_TRUE(receiving(ops::states(*app.state)[0].state)) << "patched, not restarted into an error";
}

// An id nobody knows is not an error: the operation succeeds, the contents stay the same, and the
// event goes out as for any other patch.
TEST_F(EngineOps, APatchOfAnUnknownReceiverRewritesTheFileUnchangedAndAnnounces) {
  ASSERT_TRUE(apply(one_radio()));
  (void)app.events();
  const std::string before = slurp(config_path());
  RadioPatch p;
  p.gain_auto = true;
  ASSERT_TRUE(patch("zz", p));
  EXPECT_EQ(slurp(config_path()), before);
  EXPECT_EQ(app.engine_config(), one_radio());
  EXPECT_EQ(app.events(), std::vector<AppEvent>{AppEvent::ConfigChanged});
}

TEST_F(EngineOps, APatchWhoseWriteFailsAnswersTheSaveEntryAndTheEngineKeepsIt) {
  ASSERT_TRUE(apply(one_radio()));
  (void)app.events();
  // The data folder becomes a file: neither the read nor the write can reach config.json.
  fs::rename(config_path().parent_path(), app.dir / "data.old");
  testing::put(config_path().parent_path(), "not a folder");
  // Created after the apply, so only what the patch itself logs is collected.
  log::RingSink logs;
  RadioPatch p;
  p.gain_auto = true;
  auto patched = patch("r1", p);
  ASSERT_FALSE(patched);
  ASSERT_EQ(patched.error().size(), 1u);
  // The code is read from the entry's JSON detail, because the message ends in a reason that
  // depends on the system.
  EXPECT_EQ(patched.error()[0].detail.find("code")->as_string(), "save");
  // The engine takes the patch before the file is written, and a failed write does not roll it
  // back.
  EXPECT_TRUE(app.engine_radio("r1").gain_auto);
  EXPECT_EQ(app.events(), std::vector<AppEvent>{AppEvent::ConfigChanged});
  // The failure is both answered to the caller and logged, once, under the operations' log target.
  const auto lines = logs.texts(ops::kOpsLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("設定の保存に失敗: ", 0), 0u) << lines[0];
}

// Applies and patches racing from many tasks: whatever order the engine took them in, the file ends as the
// engine's configuration, and a window reloading on every event reads whole files and, last, that one.
TEST_F(EngineOps, OverlappingAppliesAndPatchesLeaveTheFileAsTheEngineEnds) {
  constexpr int kOps = 200;
  // The fixed seed makes the same 200 operations come up on each run; only the way they overlap
  // differs.
  std::mt19937 rng(59);
  const std::vector<std::vector<std::string>> channel_sets = {{"d1"}, {"d1", "v1"}, {"v1", "u1"}, {}};
  // Gives an index from 0 to n - 1, so pick(4) == 0 holds for about one operation in four.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

  // Subscribed before the first operation is spawned, so the reader can account for all 200
  // events.
  auto window = app.state->subscribe_events();
  std::atomic<int> unreadable{0};
  std::string last_read;
  // Each operation sends one event, including a patch of a receiver nobody knows. The reader
  // therefore stops once the events it received and those it missed add up to 200: after 60 reads
  // and a lag of 5, for example, it has seen 65.
  std::thread reader([&] {
    std::uint64_t seen = 0;
    while (seen < kOps) {
      auto e = window.recv();
      if (!e) {
        // Lagging is expected, as events can come faster than the file is read. Any other error
        // ends the reader, since no further event would follow.
        if (e.error().error != BroadcastError::Lagged) return;
        seen += e.error().missed;
        continue;
      }
      ++seen;
      last_read = slurp(config_path());
      // Half-written text would fail to parse. It is only counted here and judged on the test's
      // thread after the join.
      if (!json::parse(last_read)) ++unreadable;
    }
  });

  std::vector<JoinHandle<ops::ConfigResult>> running;
  for (int i = 0; i < kOps; ++i) {
    if (pick(4) == 0) {
      AppConfig c = one_radio();
      // Hours 0 to 23, the part of an apply that no patch changes, so the final file also shows
      // which apply came last.
      c.output.day_boundary_hour = static_cast<std::uint8_t>(pick(24));
      c.radios[0].monitored = channel_sets[pick(channel_sets.size())];
      // A second receiver whose recording is missing: it ends in error at once.
      if (pick(2) == 0) c.radios.push_back(cu8_radio("r2", app.dir / "missing.cu8"));
      // Spawned without waiting, so applies and patches compete for the engine and for the file.
      running.push_back(spawn(*app.runtime, ops::apply_config(app.state, app.pool(), std::move(c))));
    } else {
      RadioPatch p;
      if (pick(2) == 0) p.monitored = channel_sets[pick(channel_sets.size())];
      if (pick(2) == 0) p.gain_auto = pick(2) == 0;
      // r2 exists only after some of the applies and r3 after none, so some patches hit a receiver
      // that has gone or never was.
      const std::string id = std::vector<std::string>{"r1", "r2", "r3"}[pick(3)];
      running.push_back(spawn(*app.runtime, ops::apply_patch(app.state, app.pool(), id, std::move(p))));
    }
  }
  // Every operation has to end normally and succeed: a receiver in error or an unknown id does not
  // make the answer a failure.
  for (auto& h : running) {
    auto r = h.blocking_join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << text_of(r->error());
  }
  reader.join();
  // Read after all operations have ended, so the engine's configuration can no longer change. Two
  // writers storing their texts in the opposite order to their engine changes would leave an older
  // one in the file.
  const AppConfig final_config = app.engine_config();
  EXPECT_EQ(slurp(config_path()), file_text(final_config));
  // Reading the file back through the normal loader, receivers reconciled with the presets, has to
  // give the same configuration, so nothing is lost between the text and the values.
  EXPECT_EQ(load_config_file(config_path(), ops::get_presets(*app.state)), final_config);
  // A lagging receiver loses the oldest events, not the newest, so this text was read at or after
  // the last event. It matches only if that event followed the last write.
  EXPECT_EQ(last_read, file_text(final_config));
  EXPECT_EQ(unreadable.load(), 0);
}

TEST_F(EngineOps, AThrowingEngineJobEndsTheOperationAndFreesTheLock) {
  // The declared int gives the operation a result type, which a body that only throws could not
  // supply.
  auto failed = app.run(ops::run_engine_op(app.state->engine(), app.pool(), [](engine::Engine&, EngineCalls&) -> int {
    throw std::runtime_error("壊れた");
  }));
  ASSERT_FALSE(failed);
  // The exception does not reach the caller. It comes back as a failure value whose message is
  // built in layers: the engine operation's prefix, the task's prefix, then the text of the
  // exception.
  EXPECT_EQ(failed.error().kind, TaskFailure::Kind::Panicked);
  EXPECT_EQ(failed.error().message, "エンジン操作のタスクが panic した: タスクが panic した: 壊れた");
  // The lock was released: the next job and a synchronous read both get it.
  EXPECT_EQ(*app.run(ops::run_engine_op(app.state->engine(), app.pool(),
                                         [](engine::Engine& e, EngineCalls&) { return e.states().size(); })),
            0u);
  EXPECT_TRUE(ops::states(*app.state).empty());
}

// Engine calls that throw on one road, as a broken engine would.
class ThrowingCalls final : public EngineCalls {
 public:
  // Takes ownership of the real calls, which all the methods except apply_config forward to.
  explicit ThrowingCalls(std::unique_ptr<EngineCalls> inner) : inner_(std::move(inner)) {}
  // Throws before touching the engine, so the engine keeps the state it had.
  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine&, AppConfig) override {
    throw std::runtime_error("適用で壊れた");
  }
  // Forwarded, so the test can show that a patch still goes through after an apply has thrown.
  void apply_patch(engine::Engine& e, std::string_view id, const RadioPatch& p) override { inner_->apply_patch(e, id, p); }
  AppConfig current_config(const engine::Engine& e) const override { return inner_->current_config(e); }
  void set_presets(engine::Engine& e, std::shared_ptr<const config::PresetList> p) override {
    inner_->set_presets(e, std::move(p));
  }
  std::expected<void, std::string> set_iq_recording(engine::Engine& e, std::string_view id, bool on) override {
    return inner_->set_iq_recording(e, id, on);
  }
  std::expected<void, std::string> cu8_control(engine::Engine& e, std::string_view id,
                                               const config::Cu8Command& c) override {
    return inner_->cu8_control(e, id, c);
  }

 private:
  std::unique_ptr<EngineCalls> inner_;
};

TEST(EngineOpsSeams, AThrowingApplyEndsAbnormallyAndReleasesTheWriteLock) {
  AppSeams seams;
  // The state calls this factory with its presets; wrapping the result here puts the throwing
  // apply in place from the start.
  seams.engine_calls = [](std::shared_ptr<const config::PresetList> presets) {
    return std::make_unique<ThrowingCalls>(standin_engine_calls(std::move(presets)));
  };
  AppFixture app(std::move(seams));
  AppConfig c;
  c.output.dir = app.dir / "captures";
  // The configuration is copied, not moved, because it is saved again further down.
  auto failed = app.run(ops::apply_config(app.state, app.pool(), c));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind(std::string(ops::kEngineOpPanicked), 0), 0u) << failed.error().message;
  // The engine comes first in an apply: when it throws, neither the event nor the file follows.
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(fs::exists(app.state->config_path()));
  // Neither the write lock nor the engine lock is left held.
  EXPECT_TRUE(ops::save_config(*app.state, c));
  // An empty patch for an unknown receiver changes nothing but still passes through the engine and
  // the write, so a lock left held would block it.
  EXPECT_TRUE(*app.run(ops::apply_patch(app.state, app.pool(), "r1", RadioPatch{})));
}

TEST_F(EngineOps, StatesAreSortedByTheBytesOfTheIds) {
  AppConfig c = one_radio();
  c.radios.clear();
  // Listed in a different order from the expected one. The recordings are missing, so each
  // receiver ends in error at once and the states hold still between the two reads at the end.
  for (const char* id : {"b", "é", "ab", "B", "a"}) c.radios.push_back(cu8_radio(id, app.dir / "missing.cu8"));
  ASSERT_TRUE(apply(c));
  std::vector<std::string> ids;
  for (const auto& s : ops::states(*app.state)) ids.push_back(s.radio_id);
  // "B" is 0x42, "a" 0x61 and "b" 0x62, while "é" starts with 0xC3 and comes last. "a" precedes
  // "ab" as its prefix. A sort by locale or without regard to case would give another order.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "é"}));
  EXPECT_EQ(*app.run(ops::radio_states(app.state, app.pool())), ops::states(*app.state));
}

TEST_F(EngineOps, StopAllAndRestart) {
  AppConfig c = one_radio();
  c.radios.push_back(cu8_radio("r2", recording));
  ASSERT_TRUE(apply(c));
  (void)app.events();
  ASSERT_TRUE(app.run(ops::stop_all(app.state, app.pool())));
  // Stopping keeps the entries: both receivers are still listed, as Idle, and can be restarted by
  // id.
  for (const auto& s : ops::states(*app.state)) EXPECT_EQ(s.state, RadioState{RadioState::Idle{}}) << s.radio_id;
  ASSERT_TRUE(app.run(ops::restart_radio(app.state, app.pool(), "r2")));
  const auto states = ops::states(*app.state);
  // Only the named receiver is restarted; r1 stays as stop_all left it.
  EXPECT_EQ(states[0].state, RadioState{RadioState::Idle{}});
  EXPECT_TRUE(receiving(states[1].state));
  EXPECT_TRUE(app.events().empty()) << "sessions alone announce nothing";
  EXPECT_EQ(slurp(config_path()), file_text(c)) << "nor do they write the file";
}

TEST_F(EngineOps, SubscriptionsAreIndependentAndSeeOnlyWhatFollows) {
  ASSERT_TRUE(apply(one_radio()));  // events before either subscription
  ops::EventReceivers first = ops::subscribe(*app.state);
  // Saving sends one application event and restarting sends none. `first` therefore counts this
  // save and the one below, 2, and `second` only the one below, 1.
  ASSERT_TRUE(ops::save_config(*app.state, one_radio()));
  ops::EventReceivers second = ops::subscribe(*app.state);
  ASSERT_TRUE(app.run(ops::restart_radio(app.state, app.pool(), "r1")));
  ASSERT_TRUE(ops::save_config(*app.state, one_radio()));

  // Drains the receiver until it has nothing left, so it can be counted only once.
  auto app_events = [](Broadcast<AppEvent>::Receiver& r) {
    int n = 0;
    for (auto e = r.try_recv(); e; e = r.try_recv()) ++n;
    return n;
  };
  EXPECT_EQ(app_events(first.app), 2);
  EXPECT_EQ(app_events(second.app), 1);
  // The restart's start report reaches both, each reading it for itself; the start report of the apply, sent
  // before either subscription, reaches neither.
  auto openings = [](engine::EngineEventSender::Receiver& r) {
    int n = 0;
    for (auto e = r.try_recv(); e; e = r.try_recv()) {
      const engine::EngineEventVariant& event = **e;
      if (const auto* s = std::get_if<engine::RadioStatusEvent>(&event))
        n += s->radio_id == "r1" && s->state == RadioState{RadioState::Opening{}};
    }
    // Only Opening reports for r1 are counted. A session sends other reports at times of its own,
    // and these must not affect the result.
    return n;
  };
  EXPECT_EQ(openings(first.engine), 1);
  EXPECT_EQ(openings(second.engine), 1);
}

TEST_F(EngineOps, IqRecordingSwitchFollowsTheReceiversState) {
  // "gone" is configured but its recording is missing, so it has an entry and no session. That
  // separates an unknown receiver from a known one that does not receive.
  AppConfig c = one_radio();
  c.radios.push_back(cu8_radio("gone", app.dir / "missing.cu8"));
  ASSERT_TRUE(apply(c));
  auto set = [&](std::string id, bool on) { return *app.run(ops::set_iq_recording(app.state, app.pool(), id, on)); };
  // Unknown ids are refused first, whichever way the switch goes; a known receiver without a
  // session refuses only switching on.
  EXPECT_EQ(set("zz", true), std::unexpected(std::string("無線機 zz が無い")));
  EXPECT_EQ(set("gone", true), std::unexpected(std::string("受信していないので録音できません")));
  EXPECT_TRUE(set("gone", false)) << "switching off a receiver that does not receive changes nothing";
  ASSERT_TRUE(set("r1", true));
  // Reads the flag in the running session itself, so the test shows that the switch arrived there
  // and not merely that the call succeeded.
  auto manual = [&] {
    return app.state->engine()->with(
        [](engine::Engine& e, EngineCalls&) { return e.entry("r1")->running->iq_manual()->load(); });
  };
  EXPECT_TRUE(manual());
  ASSERT_TRUE(set("r1", false));
  EXPECT_FALSE(manual());
}

TEST_F(EngineOps, PlaybackCommandsReachTheRecordingAndAreReported) {
  AppConfig c = one_radio();
  c.radios.push_back(cu8_radio("gone", app.dir / "missing.cu8"));
  ASSERT_TRUE(apply(c));
  using C = config::Cu8Command;
  auto control = [&](std::string id, C command) {
    return *app.run(ops::cu8_control(app.state, app.pool(), id, command));
  };
  // Two different refusals: no such receiver, and a receiver that has no session to take the
  // command.
  EXPECT_EQ(control("zz", C{C::Pause{}}), std::unexpected(std::string("無線機 zz が無い")));
  EXPECT_EQ(control("gone", C{C::Pause{}}), std::unexpected(std::string("受信していないので操作できません")));
  // The speed in its shortest form: 3, not 3.0.
  for (const auto& [speed, shown] : {std::pair{3.0f, "3"}, std::pair{-1.0f, "-1"}, std::pair{0.25f, "0.25"}})
    EXPECT_EQ(control("r1", C{C::Speed{speed}}),
              std::unexpected(std::string("再生速度 ") + shown + " には対応していない（0.5 / 1 / 2 / 4 倍か最速）"));

  // Subscribed after the refused commands and before the accepted ones, so the reports read at the
  // end belong to the latter.
  ops::EventReceivers events = ops::subscribe(*app.state);
  // Paused first, so playback does not move the position between the seek and the snapshot.
  ASSERT_TRUE(control("r1", C{C::Pause{}}));
  ASSERT_TRUE(control("r1", C{C::Seek{1'000'000}}));
  ASSERT_TRUE(control("r1", C{C::Speed{2.0f}}));
  const sdr::PlaybackState p = app.state->engine()->with([](engine::Engine& e, EngineCalls&) {
    return e.entry("r1")->running->shared().playback->control->snapshot();
  });
  EXPECT_TRUE(p.paused);
  // The seek asks for 1,000,000 but the recording has 65,536 samples, so the position is cut to
  // 65,536 and the command still succeeds.
  EXPECT_EQ(p.position, 65'536u) << "a seek stops at the recording's end";
  EXPECT_EQ(p.speed, 2.0f);
  // Each command is reported at once with the playback it left.
  bool paused_seen = false;
  for (auto e = events.engine.try_recv(); e; e = events.engine.try_recv()) {
    const engine::EngineEventVariant& event = **e;
    // Other events may lie in between, and a status need not carry a playback, so both are tested
    // before the paused flag is read.
    const auto* status = std::get_if<engine::RadioStatusEvent>(&event);
    if (status && status->radio_id == "r1" && status->playback && status->playback->paused) paused_seen = true;
  }
  EXPECT_TRUE(paused_seen);
}

}  // namespace
}  // namespace orvek::app
