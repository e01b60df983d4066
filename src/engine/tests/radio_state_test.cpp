/*
 * Checks how a reported radio state is stored, logged and published as a status event. Reports go
 * through set_radio_state, which weighs them against the stored state, the reconnecting flag and
 * only_if_active, while emit_radio_status publishes a given state and stores nothing. Both work on
 * a SessionShared, whose clones share state and counters, so a change through one copy shows in
 * the other. The tests subscribe before they report and then read state, log records and events.
 * Playback figures of a recording travel in the same event.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "core/dsp/kernel.h"
#include "engine/session_shared.h"

namespace orvek::engine {
namespace {

// The log target that the expected records must carry; it also picks out the texts in the test
// without subscriber.
constexpr std::string_view kTarget = "orvek_engine::worker";

RadioState idle() { return {RadioState::Idle{}}; }
RadioState opening() { return {RadioState::Opening{}}; }
RadioState running() { return {RadioState::Running{}}; }
RadioState reconnecting(std::string m) { return {RadioState::Reconnecting{std::move(m)}}; }
RadioState error(std::string m) { return {RadioState::Error{std::move(m)}}; }

// Log level and console are global to the process, so each test sets them and puts them back. Info
// has to be let through because several of the expected records are at that level.
class RadioStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::level();
    log::set_level(log::Level::Info);
    log::set_console(log::Console::None);
  }
  void TearDown() override {
    log::set_level(saved_);
    log::set_console(log::Console::Stderr);
  }
  log::Level saved_ = log::Level::Info;
};

// The transition rules and the log table in one: from a state, with the reconnecting flag, a report; what is
// stored, what is logged, what is published.
TEST_F(RadioStateTest, TransitionsLogsAndPublications) {
  // The text names the kernel chosen for the machine the test runs on, so it is put together here
  // and not written out.
  const std::string started = fmt::format("r1: 受信を開始した（内積の実装 {}）", dsp::to_string(dsp::best_kernel()));
  struct Case {
    const char* name;
    RadioState from;
    bool reconnecting_flag;
    RadioState report;
    // Set for reports that come from the reconnecting side. Such a report must not wake a radio
    // that is idle: from Idle it changes nothing, logs nothing and publishes nothing.
    bool only_if_active;
    RadioState stored;
    // No value means that nothing may be logged. This is independent of publishing: a repeated
    // Running or the same error again is published but leaves no second log line.
    std::optional<log::Record> logged;
    std::optional<RadioState> published;
  };
  using L = log::Level;
  auto rec = [](L l, std::string t) { return log::Record{l, std::string(kTarget), std::move(t)}; };
  const Case cases[] = {
      {"opening to running", opening(), false, running(), false, running(), rec(L::Info, started), running()},
      {"running again: republished, not logged", running(), false, running(), false, running(), {}, running()},
      {"idle to running", idle(), false, running(), false, running(), rec(L::Info, started), running()},
      {"lost connection", running(), false, reconnecting("A"), true, reconnecting("A"),
       rec(L::Warn, "r1: 回線が切れた。つなぎ直している: A"), reconnecting("A")},
      {"opening may reconnect", opening(), false, reconnecting("A"), true, reconnecting("A"),
       rec(L::Warn, "r1: 回線が切れた。つなぎ直している: A"), reconnecting("A")},
      {"failed attempt", reconnecting("A"), true, reconnecting("B"), true, reconnecting("B"),
       rec(L::Warn, "r1: つなぎ直せない: B"), reconnecting("B")},
      {"same attempt again", reconnecting("B"), true, reconnecting("B"), true, reconnecting("B"), {},
       reconnecting("B")},
      {"connection back", reconnecting("A"), false, running(), true, running(),
       rec(L::Info, "r1: 回線が戻った。受信を再開した"), running()},
      {"periodic running keeps reconnecting", reconnecting("X"), true, running(), false, reconnecting("X"), {},
       reconnecting("X")},
      {"periodic running after the flag cleared", reconnecting("X"), false, running(), false, running(),
       rec(L::Info, "r1: 回線が戻った。受信を再開した"), running()},
      {"running to idle", running(), false, idle(), false, idle(), rec(L::Info, "r1: 停止した"), idle()},
      {"idle to opening", idle(), false, opening(), false, opening(), rec(L::Info, "r1: デバイスを開いている"),
       opening()},
      {"running to error", running(), false, error("A"), false, error("A"), rec(L::Error, "r1: エラー: A"),
       error("A")},
      {"error is sticky: idle", error("A"), false, idle(), false, error("A"), {}, {}},
      {"error is sticky: running", error("A"), false, running(), false, error("A"), {}, {}},
      {"error is sticky: reconnect", error("A"), true, reconnecting("B"), true, error("A"), {}, {}},
      {"another error", error("A"), false, error("B"), false, error("B"), rec(L::Error, "r1: エラー: B"), error("B")},
      {"the same error", error("A"), false, error("A"), false, error("A"), {}, error("A")},
      {"reconnect report while idle", idle(), false, reconnecting("A"), true, idle(), {}, {}},
      {"back report while idle", idle(), false, running(), true, idle(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEventSender events(64);
    auto rx = events.subscribe();
    SessionShared shared("r1", events);
    // Put in directly, past set_radio_state, so that setting up the case makes no log record or
    // event of its own.
    shared.state->state = c.from;
    shared.reconnecting->store(c.reconnecting_flag);
    // Two different figures, so that dropped and overflow exchanged in the event would be noticed.
    shared.dropped->store(5);
    shared.overflow->store(6);
    // Created after the set-up and just before the call, so the records seen are those of this one
    // report.
    log::RingSink sink;
    set_radio_state(shared, c.report, 0.5f, c.only_if_active);
    EXPECT_EQ(read_radio_state(*shared.state), c.stored);
    const auto records = sink.records();
    if (c.logged) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], *c.logged);
    } else {
      EXPECT_TRUE(records.empty());
    }
    auto got = rx.try_recv();
    if (c.published) {
      ASSERT_TRUE(got);
      const auto& e = std::get<RadioStatusEvent>(**got);
      EXPECT_EQ(e, (RadioStatusEvent{"r1", *c.published, 0.5f, 5, 6, std::nullopt}));
      // One report gives one event, not one for the state and another for the figures.
      EXPECT_FALSE(rx.try_recv());
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST_F(RadioStateTest, KernelNamesIncludeTheFusedMultiplyAddKernel) {
  EXPECT_STREQ(dsp::to_string(dsp::KernelId::portable), "portable");
  EXPECT_STREQ(dsp::to_string(dsp::KernelId::sse2), "sse2");
  EXPECT_STREQ(dsp::to_string(dsp::KernelId::avx), "avx");
  EXPECT_STREQ(dsp::to_string(dsp::KernelId::avx2_fma), "avx2_fma");
}

// With nobody listening, publishing has no receiver, and that must not keep the state from being
// stored or the line from being logged.
TEST_F(RadioStateTest, WithoutSubscriberTheStateIsStoredAndLogged) {
  EngineEventSender events(4);
  SessionShared shared("r1", events);
  log::RingSink sink;
  set_radio_state(shared, error("壊れた"), 0.0f, false);
  EXPECT_EQ(read_radio_state(*shared.state), error("壊れた"));
  EXPECT_EQ(sink.texts(kTarget), std::vector<std::string>{"r1: エラー: 壊れた"});
}

TEST_F(RadioStateTest, ASessionStartsOpeningWithEmptyFiguresAndClonesShare) {
  EngineEventSender events(4);
  auto rx = events.subscribe();
  SessionShared shared("r1", events);
  EXPECT_EQ(read_radio_state(*shared.state), opening());
  EXPECT_EQ(shared.dropped->load(), 0u);
  EXPECT_EQ(shared.queue_fill->load(), 0.0f);
  EXPECT_EQ(shared.input->gain_label(), "—");
  SessionShared other = shared.clone();
  // Written through the clone and read through the original below, as is the state set next.
  other.dropped->store(9);
  set_radio_state(other, running(), 0.0f, false);
  EXPECT_EQ(read_radio_state(*shared.state), running());
  EXPECT_EQ(shared.dropped->load(), 9u);
  // emit_radio_status reports any state without touching the stored one.
  emit_radio_status(shared, idle(), 0.25f);
  (void)rx.try_recv();
  // The event dropped just above is the one from set_radio_state. This is the second one, with the
  // Idle that was handed in while the stored state stays Running.
  const auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<RadioStatusEvent>(**e), (RadioStatusEvent{"r1", idle(), 0.25f, 9, 0, std::nullopt}));
  EXPECT_EQ(read_radio_state(*shared.state), running());
}

// A recorded-file session reports its playback; "ended" only once the file player reached the end and the
// decoder has consumed the end marker.
TEST_F(RadioStateTest, RadioStatusCarriesThePlaybackOfARecording) {
  // All four combinations of the two flags. The player may reach the end while samples still wait
  // for the decoder, so only both together count as ended.
  const struct {
    bool player_ended;
    bool decoded_to_end;
    bool ended;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    EngineEventSender events(8);
    auto rx = events.subscribe();
    PlaybackLink link;
    link.started_utc = "2024-05-01T03:00:00Z";
    link.sample_rate = 2'048'000.0;
    link.control->with([&](sdr::PlaybackState& s) {
      s.position = 5;
      s.total = 10;
      s.speed = 2.0f;
      s.paused = true;
      s.ended = c.player_ended;
    });
    // Kept apart from the player's own state: the decoder's mark is a flag of its own in the link,
    // and the report joins the two.
    link.decoded_to_end->store(c.decoded_to_end);
    SessionShared shared("r1", events, link);
    set_radio_state(shared, running(), 0.0f, false);
    const auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<RadioStatusEvent>(**got).playback,
              (PlaybackStatus{5, 10, 2'048'000.0, 2.0f, true, c.ended, "2024-05-01T03:00:00Z"}));
    // A clone shares the control: a change made through the engine's copy shows in the next report.
    link.control->with([](sdr::PlaybackState& s) { s.position = 7; });
    emit_radio_status(shared.clone(), read_radio_state(*shared.state), 0.0f);
    const auto again = rx.try_recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<RadioStatusEvent>(**again).playback->pos, 7u);
  }
  // A live receiver has none.
  EngineEventSender events(8);
  auto rx = events.subscribe();
  SessionShared live("r2", events);
  emit_radio_status(live, running(), 0.0f);
  // For a live receiver the key is still there with the value null, and the closing brace in the
  // search text requires it to be the last one in the object.
  EXPECT_NE(event_json(**rx.try_recv()).find("\"playback\":null}"), std::string::npos);
}

}  // namespace
}  // namespace orvek::engine
