/*
 * Starts whole sessions over a scripted source and checks how the reader and decode threads are
 * created, fed with commands, and ended. Tests replace the decode function, the reader's stages or
 * the thread spawner through the seams, and otherwise run the session's own. Results come back by
 * three ways: notes under a mutex, radio status events read through the fixture, and the source's
 * probe, which outlives the source. A test waits for the thread to reach the wanted point before
 * it stops the session, since stopping earlier would make the outcome depend on timing.
 */
#include "engine/session.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tests/scripted_source.h"

namespace orvek::engine {
namespace {

using testing::ScriptedSource;
using testing::ScriptProbe;
using testing::Step;

// What reached each thread, as text.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reader, decoder;
  // The first argument is one of this object's own vectors, passed as a reference, so it is
  // touched only once the lock is held.
  void add(std::vector<std::string>& to, std::string s) {
    std::lock_guard lock(mutex);
    to.push_back(std::move(s));
    changed.notify_all();
  }
  // Gives up after 20 s and returns the predicate's last answer. The predicate runs with the mutex
  // held, so it must not call add, which would lock the same mutex again.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
};

class SeenGain final : public ReaderGainStage {
 public:
  explicit SeenGain(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  std::optional<std::string> command(const ReaderCommand& c, sdr::IqSource&) override {
    seen_->add(seen_->reader, std::holds_alternative<ReaderCommand::SetGain>(c.kind) ? "SetGain" : "SetAuto");
    return std::nullopt;
  }
  std::optional<std::string> block(std::span<const sdr::Iq>, const CounterGrowth&, const sdr::SourceCounters&,
                                   sdr::IqSource&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// A decode thread that notes its commands and ends on Stop.
DecodeMain noting_decoder(std::shared_ptr<Seen> seen) {
  // Only the command channel is read; blocks stay in their queue. A closed channel ends the thread
  // without a note, so "Stop" in the list proves the command itself arrived.
  return [seen](DecodeThreadSetup s) {
    for (;;) {
      auto c = s.commands.recv();
      if (!c) return;
      if (std::holds_alternative<SessionCommand::Stop>(c->kind)) {
        seen->add(seen->decoder, "Stop");
        return;
      }
      seen->add(seen->decoder, std::holds_alternative<SessionCommand::SetMonitored>(c->kind) ? "SetMonitored" : "?");
    }
  };
}

// The command is built in place of the parameter and moved on inside, where g++ 12 with the sanitizers does not
// mistake the variant's other alternatives for uninitialised storage.
[[gnu::noinline]] void send(RunningSession& session, SessionCommand command) { session.send(std::move(command)); }

// A SetGain built in place, for the same reason.
[[gnu::noinline]] SessionCommand set_gain_command() {
  SessionCommand c;
  c.kind.emplace<SessionCommand::SetGain>();
  return c;
}

struct Fixture {
  SessionSetup setup(std::vector<Step> script, bool repeat = false, double rate = 2'400'000.0) {
    SessionSetup s(events);
    s.radio.id = "r1";
    s.radio.monitored = {"d1"};
    // The rate goes to the source and not into the radio settings. The probe is taken before the
    // source is moved away, so tests can still ask whether the source was released once the
    // session is gone.
    auto src = std::make_unique<ScriptedSource>(std::move(script), rate, repeat);
    probe = src->probe();
    s.source = std::move(src);
    s.clock = std::make_shared<SystemClock>();
    return s;
  }
  // The state of the next radio_status event that changes it (the decode thread repeats Running every second).
  std::optional<RadioState> next_state() {
    // Skips events of other kinds and repeats of the last state, so each call gives a real change.
    // The 20 s limit starts anew with each event, and nullopt means that none came in time.
    for (;;) {
      auto e = watch.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      if (!e) return std::nullopt;
      const auto* r = std::get_if<RadioStatusEvent>(&**e);
      if (!r || (last && *last == r->state)) continue;
      last = r->state;
      return last;
    }
  }
  std::optional<RadioState> last;
  EngineEventSender events{256};
  // Subscribed when the fixture is built, before a session exists, so even the first status is
  // kept for later reading.
  EngineEventSender::Receiver watch = events.subscribe();
  std::shared_ptr<ScriptProbe> probe;
};

TEST(SpawnSession, CommandsReachOnlyTheirThread) {
  Fixture f;
  auto seen = std::make_shared<Seen>();
  SessionSeams seams;
  seams.decode = noting_decoder(seen);
  seams.reader_stages = [seen](const config::RadioConfig&, sdr::IqSource&, const SessionShared&, IqRecorderSetup) {
    return ReaderStages{std::make_unique<SeenGain>(seen), std::make_unique<NoIqStage>()};
  };
  // The repeating script keeps the reader alive until the test stops it; one that ended could
  // leave commands unhandled.
  auto session = spawn_session(f.setup({Step::block(16)}, true), seams);
  ASSERT_TRUE(session) << session.error();
  send(**session, set_gain_command());
  send(**session, SessionCommand{SessionCommand::SetMonitored{{"v1"}}});
  send(**session, SessionCommand{SessionCommand::SetGainAuto{true}});
  // All three commands have to be noted before stop, or the threads might end with some of them
  // still queued.
  ASSERT_TRUE(seen->wait([](Seen& s) { return s.reader.size() == 2 && s.decoder.size() == 1; }));
  (*session)->stop();
  // Read without the mutex, which relies on stop() having joined both threads. The "Stop" expected
  // below was not sent by the test: stop() delivers it to the decode thread.
  EXPECT_EQ(seen->reader, (std::vector<std::string>{"SetGain", "SetAuto"}));
  EXPECT_EQ(seen->decoder, (std::vector<std::string>{"SetMonitored", "Stop"}));
  EXPECT_TRUE(f.probe->released);
}

TEST(SpawnSession, AnEndedSessionTakesCommandsAndStopsQuietly) {
  Fixture f;
  auto session = spawn_session(f.setup({Step::block(16)}));  // the stream ends after one block
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(f.next_state(), (RadioState{RadioState::Running{}}));
  EXPECT_EQ(f.next_state(), (RadioState{RadioState::Idle{}})) << "the decode thread saw the reader end";
  // Makes sure the reader is gone as well, so the commands below go to a session with nobody left
  // to take them. Neither they nor the second stop() may fail or hang.
  ASSERT_TRUE(f.probe->wait([](auto& p) { return p.released; }));
  for (int i = 0; i < 3; ++i) {
    send(**session, set_gain_command());
    send(**session, SessionCommand{SessionCommand::SetGainAuto{false}});
    send(**session, SessionCommand{SessionCommand::SetMonitored{}});
    send(**session, SessionCommand{SessionCommand::Stop{}});
  }
  (*session)->stop();
  (*session)->stop();
  EXPECT_TRUE((*session)->stop_flag()->load());
}

TEST(SpawnSession, StopEndsALiveSessionBlockedInItsSource) {
  Fixture f;
  auto session = spawn_session(f.setup({Step::wait_for_stop()}));
  ASSERT_TRUE(session) << session.error();
  // Stopping has to wake a source blocked in its read, so the test first waits until it is.
  ASSERT_TRUE(f.probe->wait([](auto& p) { return p.waiting; }));
  session->reset();  // releasing stops and joins
  EXPECT_TRUE(f.probe->released);
  // The events were queued while the session ran, so they can be read in order after it is gone.
  EXPECT_EQ(f.next_state(), (RadioState{RadioState::Running{}}));
  EXPECT_EQ(f.next_state(), (RadioState{RadioState::Idle{}}));
}

TEST(SpawnSession, TheSourceGetsTheStopFlagAndAReconnectCallback) {
  Fixture f;
  auto session = spawn_session(f.setup({Step::wait_for_stop()}));
  ASSERT_TRUE(session);
  ASSERT_TRUE(f.probe->wait([](auto& p) { return p.waiting; }));
  // Takes the Running change first, so that the next change can only come from the callback.
  EXPECT_EQ(f.next_state(), (RadioState{RadioState::Running{}}));
  {
    // The callback is kept in the probe that the reader thread also uses, hence the lock. The test
    // calls it itself, in the source's place.
    std::lock_guard lock(f.probe->mutex);
    ASSERT_TRUE(f.probe->reconnect);
    f.probe->reconnect(std::string("接続が切れた"));
  }
  EXPECT_EQ(f.next_state(), (RadioState{RadioState::Reconnecting{"接続が切れた"}}));
  EXPECT_EQ(read_radio_state(*(*session)->shared().state), (RadioState{RadioState::Reconnecting{"接続が切れた"}}));
}

TEST(SpawnSession, ThreadCreationFailuresLeaveNoThread) {
  // The reader is spawned first and the decode thread second, as the names in the expected errors
  // show. Failing the second call is the harder case, because a running reader has to be stopped.
  for (int failing : {1, 2}) {
    Fixture f;
    auto calls = std::make_shared<int>(0);
    SessionSeams seams;
    seams.spawn = [calls, failing](std::string_view name,
                                   std::move_only_function<void()> body) -> std::expected<Joinable, std::string> {
      // The count goes up before the comparison, so calls are numbered from 1. The final check on
      // it shows that nothing more is spawned after a failure.
      if (++*calls == failing) return std::unexpected(fmt::format("{}: Resource temporarily unavailable", name));
      return spawn_thread(name, std::move(body));
    };
    auto session = spawn_session(f.setup({Step::wait_for_stop()}), seams);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              failing == 1 ? "orvek-read-r1: Resource temporarily unavailable"
                           : "orvek-decode-r1: Resource temporarily unavailable");
    EXPECT_EQ(*calls, failing);
    // The reader (when it ran) was stopped and joined: its source is gone by now.
    EXPECT_TRUE(f.probe->released) << failing;
  }
}

TEST(SpawnSession, TheDecodeThreadGetsTheSessionsFigures) {
  Fixture f;
  // The decode function captures these two by reference, so they are declared before the session
  // and outlive its threads.
  std::optional<DecodeThreadSetup> got;
  std::mutex m;
  SessionSeams seams;
  seams.decode = [&](DecodeThreadSetup s) {
    std::lock_guard lock(m);
    // Keeps the whole setup beyond the decode thread, which returns at once, so its queue and
    // figures can be examined after stop().
    got.emplace(std::move(s));
  };
  auto session = spawn_session(f.setup({}, false, 250'000.0), seams);
  ASSERT_TRUE(session);
  (*session)->stop();
  std::lock_guard lock(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->queue_capacity, 4u);
  // The capacity told to the decode thread has to match that of the queue it was really given.
  EXPECT_EQ(got->blocks.capacity(), 4u);
  EXPECT_EQ(got->center_hz, 158'000'000u);
  EXPECT_EQ(got->sample_rate, 250'000.0);
  EXPECT_EQ(got->monitored, (std::vector<std::string>{"d1"}));
  EXPECT_EQ(got->radio_id, "r1");
  EXPECT_FALSE(got->shared.playback) << "a live session has no playback";
  EXPECT_FALSE(got->replay_clock);
  EXPECT_TRUE(got->clock) << "the engine's clock";
}

}  // namespace
}  // namespace orvek::engine
