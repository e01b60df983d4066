/*
 * Checks the clock that dates replayed samples and the callbacks that turn source reconnections
 * and IQ writer reports into session state and events. The fixture subscribes a receiver to the
 * same sender that the shared session state uses, so a test calls a callback and then reads what
 * was published with next(). Radio state and the reconnecting flag are read straight from the
 * shared object.
 */
#include "engine/session_callbacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "engine/replay_clock.h"

namespace orvek::engine {
namespace {

// The quarter second is there so that adding an offset can carry into the seconds, and the +09:00
// zone shows that the clock keeps the start's zone.
ZonedTime start_time() { return ZonedTime::at(1'714'532'400, 250'000'000, TimeZone::fixed(9 * 3600)); }

TEST(ReplayClock, TimeOfTheSamplesHandedToTheDecoder) {
  // Offsets that do not fit saturate at this many nanoseconds, so the expected values split it
  // into whole seconds and the remainder.
  constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    double rate;
    std::uint64_t position;
    std::int64_t seconds;  // expected offset from the start
    std::int64_t nanoseconds;
  } cases[] = {
      {"first sample", 2'048'000.0, 0, 0, 0},
      {"one second", 2'048'000.0, 2'048'000, 1, 0},
      {"1024 samples", 2'048'000.0, 1'024, 0, 500'000},
      {"carry into the seconds", 1'000'000.0, 1'750'000, 1, 750'000'000},
      {"rounded to the nanosecond", 3.0, 1, 0, 333'333'333},
      {"halves away from zero", 2'000'000'000.0, 1, 0, 1},  // 0.5 ns
      {"a rate of 0 saturates", 0.0, 5, kMaxNs / 1'000'000'000, kMaxNs % 1'000'000'000},
      {"overflow saturates", 1e-300, std::numeric_limits<std::uint64_t>::max(), kMaxNs / 1'000'000'000,
       kMaxNs % 1'000'000'000},
      {"not a number counts as 0", std::nan(""), 5, 0, 0},
      {"0 / 0 counts as 0", 0.0, 0, 0, 0},
  };
  const auto start = start_time();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayClock clock(start, c.rate);
    clock.position = c.position;
    const auto t = clock.now();
    // The start's own fraction is added before splitting. In the carry case 1,750,000 samples at 1
    // MHz are 1.75 s; 250,000,000 + 750,000,000 ns makes one more second, so the result is 2 s
    // after the start's second with 0 ns left.
    std::int64_t ns = static_cast<std::int64_t>(start.nanoseconds) + c.nanoseconds;
    EXPECT_EQ(t.seconds, start.seconds + c.seconds + ns / 1'000'000'000);
    EXPECT_EQ(t.nanoseconds, ns % 1'000'000'000);
    EXPECT_EQ(t.zone, start.zone);
    EXPECT_EQ(t.utc_offset, 9 * 3600);
  }
  // A negative rate goes back in time.
  ReplayClock back(start, -2.0);
  // 1 / -2.0 is -0.5 s, and 0.250 - 0.5 is negative, so a second is borrowed: one second earlier
  // with 750,000,000 ns. The nanoseconds must stay non-negative.
  back.position = 1;
  EXPECT_EQ(back.now().seconds, start.seconds - 1);
  EXPECT_EQ(back.now().nanoseconds, 750'000'000u);
  // A sum past the range of instants gives the start.
  const auto end_of_time = ZonedTime::at(std::numeric_limits<std::int64_t>::max() - 5, 0, TimeZone::utc());
  ReplayClock far(end_of_time, 1.0);
  far.position = 10;
  EXPECT_EQ(far.now(), end_of_time);
  EXPECT_EQ(start_time().text(), "2024-05-01T12:00:00.250+09:00");
}

class Callbacks : public ::testing::Test {
 protected:
  // The console setting is global to the process, so TearDown puts it back to Stderr for the tests
  // that run afterwards.
  void SetUp() override { log::set_console(log::Console::None); }
  void TearDown() override { log::set_console(log::Console::Stderr); }

  // The declaration order matters: `rx` and `shared` are both initialised from `events`, so it has
  // to come first. Subscribing here also means the receiver exists before a test publishes
  // anything.
  EngineEventSender events{64};
  EngineEventSender::Receiver rx = events.subscribe();
  SessionShared shared{"r1", events};

  // Does not wait: an empty result means that nothing is queued at this moment, which the tests
  // also use to show that no event was sent.
  std::optional<EngineEvent> next() {
    auto e = rx.try_recv();
    if (!e) return std::nullopt;
    return **e;
  }
};

TEST_F(Callbacks, ReconnectMovesARunningSessionAndBack) {
  // The session has to be Running first, since a reconnect report in Idle or Error is ignored. The
  // stored fill of 0.5 must reappear in the status event.
  shared.state->state = RadioState{RadioState::Running{}};
  shared.queue_fill->store(0.5f);
  auto cb = reconnect_callback(shared.clone());
  cb(std::string("切れた"));
  EXPECT_TRUE(shared.reconnecting->load());
  EXPECT_EQ(read_radio_state(*shared.state), (RadioState{RadioState::Reconnecting{"切れた"}}));
  auto e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<RadioStatusEvent>(*e).queue_fill, 0.5f);
  // The coordinator's periodic report does not end the reconnection.
  set_radio_state(shared, RadioState{RadioState::Running{}}, 0.0f, false);
  EXPECT_EQ(read_radio_state(*shared.state), (RadioState{RadioState::Reconnecting{"切れた"}}));
  // A text starts the reconnection and nullopt ends it; only this second call clears the flag and
  // returns the state to Running.
  cb(std::nullopt);
  EXPECT_FALSE(shared.reconnecting->load());
  EXPECT_EQ(read_radio_state(*shared.state), (RadioState{RadioState::Running{}}));
}

TEST_F(Callbacks, ReconnectInIdleOrErrorChangesNothing) {
  // Both a start and an end of a reconnection are reported in each state, and neither may change
  // the state or publish an event.
  for (const RadioState& s : {RadioState{RadioState::Idle{}}, RadioState{RadioState::Error{"x"}}}) {
    shared.state->state = s;
    on_source_reconnect(shared, std::string("切れた"));
    on_source_reconnect(shared, std::nullopt);
    EXPECT_EQ(read_radio_state(*shared.state), s);
    EXPECT_FALSE(next());
  }
}

TEST_F(Callbacks, IqWriterStatusBecomesRecordingAndWriterErrorEvents) {
  auto cb = iq_writer_status_callback(shared.clone());
  (*cb)(IqWriterStatus{IqWriterStatus::Recording{std::nullopt, 0, 0, false, std::nullopt}});
  auto e = next();
  ASSERT_TRUE(e);
  // With no recording active, path and trigger stay in the JSON as null instead of being left out.
  EXPECT_EQ(event_json(*e), R"({"type":"iq_recording","radio_id":"r1","recording":false,"trigger":null,)"
                            R"("path":null,"bytes":0,"dropped_chunks":0})");

  (*cb)(IqWriterStatus{IqWriterStatus::Recording{std::filesystem::path("/out/a\xFF.cu8"), 4096, 2, true,
                                                 IqTrigger::Manual}});
  e = next();
  ASSERT_TRUE(e);
  // The path holds the byte FF, which is not valid UTF-8, so the event text carries the
  // replacement character EF BF BD in its place.
  EXPECT_EQ(event_json(*e), "{\"type\":\"iq_recording\",\"radio_id\":\"r1\",\"recording\":true,"
                            "\"trigger\":\"manual\",\"path\":\"/out/a\xEF\xBF\xBD.cu8\",\"bytes\":4096,"
                            "\"dropped_chunks\":2}");

  (*cb)(IqWriterStatus{IqWriterStatus::Failed{"/out/b.cu8", "書けない"}});
  e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<WriterErrorEvent>(*e), (WriterErrorEvent{"/out/b.cu8", "書けない"}));
}

TEST_F(Callbacks, NobodySubscribingDropsTheStatus) {
  // Closing the only receiver leaves the sender without subscribers; the callback must still
  // return normally when its event has nowhere to go.
  rx.close();
  on_iq_writer_status(shared, IqWriterStatus{IqWriterStatus::Failed{"p", "m"}});
  EXPECT_EQ(events.receiver_count(), 0u);
}

}  // namespace
}  // namespace orvek::engine
