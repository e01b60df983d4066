// The decode thread's loop with scripted channel passes: commands before blocks, worker failures, the flush and
// the restarts after seek and end markers, lost blocks. The loop runs on the test's thread over queues filled
// beforehand and ends on a Stop or a closed queue, so no test waits for time to pass.
#include <algorithm>
#include <atomic>
#include <complex>
#include <functional>
#include <numbers>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/watch.h"
#include "engine/decode_coordinator.h"
#include "engine/tests/table_registry.h"

namespace orvek::engine {
namespace {

using config::ChannelKind;
using config::Direction;

constexpr std::uint64_t kCentre = 158'000'000;
constexpr double kRate = 192'000.0;  // one decode pass per block

config::Channel channel(std::string id, std::int64_t offset, Direction dir = Direction::Down) {
  config::Channel c;
  c.name = "名" + id;
  c.id = std::move(id);
  c.freq_hz = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCentre) + offset);
  c.direction = dir;
  return c;
}

// What the recorder was handed, in order.
struct Written {
  std::vector<std::string> calls;  // "id:frames" per write_outputs, "flush-stats", "close-wav"
};

class NotingSteps final : public DecodeSteps {
 public:
  explicit NotingSteps(std::shared_ptr<Written> w) : w_(std::move(w)) {}
  void write_outputs(DecodeState& s, const std::string& id, const std::string&, ChannelOutput& out) override {
    count_pass(s, id, out.slots_elapsed);
    w_->calls.push_back(id + ":" + std::to_string(out.frames.size()));
  }
  void reset_line_counters(DecodeState&, bool) override {}
  void channel_housekeeping(DecodeState&) override {}
  std::vector<WriterError> stats_tick(DecodeState&, std::uint64_t, std::uint64_t, bool now) override {
    if (now) w_->calls.push_back("flush-stats");
    return {};
  }
  std::vector<WriterError> close_all_wav(DecodeState&) override {
    w_->calls.push_back("close-wav");
    return {WriterError{"/out/x.wav", "disk full"}};
  }

 private:
  std::shared_ptr<Written> w_;
};

struct Pass {
  std::mutex mutex;
  std::vector<std::string> calls;  // "id" or "id!" (forced)
  std::vector<std::string> throwing;
  std::uint32_t slots = 0;
};

struct Fixture {
  EngineEventSender events{4096};
  Broadcast<EngineEvent>::Receiver rx = events.subscribe();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ZonedTime::at(1'800'000'000, 0, TimeZone::utc()));
  std::shared_ptr<Written> written = std::make_shared<Written>();
  std::shared_ptr<Pass> pass = std::make_shared<Pass>();
  FakeMonotonicClock monotonic;
  Bounded<sdr::ReaderMessage> blocks{64};
  Unbounded<SessionCommand> commands;
  std::optional<PlaybackLink> playback;
  std::unique_ptr<DecodeState> state;
  std::vector<config::Channel> preset{channel("a", 20'000), channel("b", -20'000), channel("c", 15'000)};
  std::size_t slots = 64;  // passes at once: as many as any test has channels, whatever the machine's cores

  DecodeThreadSetup setup(std::vector<std::string> monitored, double rate = kRate) {
    SessionShared shared("r1", events, playback);
    return DecodeThreadSetup{std::move(blocks.receiver),
                             std::move(commands.receiver),
                             "r1",
                             {},
                             shared,
                             std::move(monitored),
                             clock,
                             std::make_shared<const std::vector<config::Channel>>(preset),
                             testing::registry_set(),
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             kCentre,
                             rate,
                             64,
                             nullptr,
                             nullptr};
  }

  DecodeOptions options(std::size_t stack = 0) {
    DecodeOptions o;
    o.steps = [w = written] { return std::make_unique<NotingSteps>(w); };
    o.pass = [p = pass](ChannelState& c, const ZonedTime&, bool force) {
      std::lock_guard lock(p->mutex);
      p->calls.push_back(c.channel.id + (force ? "!" : ""));
      for (const std::string& t : p->throwing)
        if (t == c.channel.id) throw std::runtime_error(c.channel.id + " が壊れた");
      c.decoded_this_block = true;
      ChannelOutput out;
      out.slots_elapsed = p->slots;
      out.frames.resize(force ? 0 : 1);
      return out;
    };
    o.monotonic = &monotonic;
    o.worker_stack = stack;
    o.decode_slots = slots;
    return o;
  }

  void block(std::size_t n = 4096) {
    ASSERT_TRUE(blocks.sender.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Block{sdr::IqBlock(n)}}));
  }
  void command(SessionCommand c) { ASSERT_TRUE(commands.sender.try_send(std::move(c))); }

  // Runs the thread body to its end on this thread.
  void run(std::vector<std::string> monitored, std::size_t stack = 0, double rate = kRate) {
    blocks.sender.close();  // the reader is done once the queue is empty
    run_decode_coordinator(setup(std::move(monitored), rate), options(stack));
  }

  std::vector<RadioState> states() {
    std::vector<RadioState> out;
    while (auto e = rx.try_recv())
      if (auto* r = std::get_if<RadioStatusEvent>(&**e)) out.push_back(r->state);
    return out;
  }
  template <class E>
  std::vector<E> all() {
    std::vector<E> out;
    while (auto e = rx.try_recv())
      if (auto* r = std::get_if<E>(&**e)) out.push_back(*r);
    return out;
  }
};

RadioState running() { return RadioState{RadioState::Running{}}; }
RadioState idle() { return RadioState{RadioState::Idle{}}; }
RadioState error(std::string m) { return RadioState{RadioState::Error{std::move(m)}}; }

TEST(DecodeCoordinator, EveryBlockRunsEachChannelAndRecordsInChannelOrder) {
  Fixture f;
  f.block();
  f.block();
  f.run({"c", "a"});
  EXPECT_EQ(f.written->calls, (std::vector<std::string>{"c:1", "a:1", "c:1", "a:1", "c:0", "a:0", "flush-stats",
                                                        "close-wav"}));
  std::vector<WaterfallEvent> rows;
  std::vector<RadioState> states;
  std::vector<WriterErrorEvent> errors;
  while (auto e = f.rx.try_recv()) {
    if (auto* w = std::get_if<WaterfallEvent>(&**e)) rows.push_back(*w);
    if (auto* r = std::get_if<RadioStatusEvent>(&**e)) states.push_back(r->state);
    if (auto* w = std::get_if<WriterErrorEvent>(&**e)) errors.push_back(*w);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].seq, 1u);
  EXPECT_EQ(rows[1].seq, 2u);
  EXPECT_EQ(states, (std::vector<RadioState>{running(), idle()}));
  ASSERT_EQ(errors.size(), 1u);  // the flush's WAV failure is published
  EXPECT_EQ(errors[0].message, "disk full");
}

TEST(DecodeCoordinator, QueuedCommandsComeBeforeTheNextBlock) {
  Fixture f;
  f.block();
  f.command(SessionCommand{SessionCommand::SetGainAuto{true}});  // the reader's; ignored here
  f.command(SessionCommand{SessionCommand::SetMonitored{{"b"}}});
  f.run({"a"});
  // The first block already sees the new set; a's voice and state are gone before it.
  EXPECT_EQ(f.pass->calls, (std::vector<std::string>{"b", "b!"}));
}

TEST(DecodeCoordinator, StopWithBlocksQueuedDecodesNoneOfThem) {
  Fixture f;
  f.block();
  f.block();
  f.command(SessionCommand{SessionCommand::Stop{}});
  f.run({"a", "b"});
  std::sort(f.pass->calls.begin(), f.pass->calls.end());  // the channels are flushed side by side
  EXPECT_EQ(f.pass->calls, (std::vector<std::string>{"a!", "b!"}));  // only the flush
  EXPECT_TRUE(f.all<WaterfallEvent>().empty());
}

// The flush with the channels' own passes wrapped by `hook` (called before each pass).
void run_with_hook(Fixture& f, std::vector<std::string> monitored,
                   std::function<void(ChannelState&, bool force)> hook) {
  f.blocks.sender.close();
  DecodeThreadSetup setup = f.setup(std::move(monitored));
  DecodeState state = make_decode_state(setup, f.options());
  ASSERT_TRUE(update_channels(state, setup.monitored));
  state.pass = [hook = std::move(hook), inner = state.pass](ChannelState& c, const ZonedTime& t, bool force) {
    hook(c, force);
    return inner(c, t, force);
  };
  decode_coordinator_loop(state, setup.blocks, setup.commands, 64);
}

TEST(DecodeCoordinator, TheFlushRunsTheChannelsSideBySideAndWritesThemInChannelOrder) {
  Fixture f;
  f.block();
  // a's flush waits until b's has begun: flushed one after the other in channel order, it would wait in vain.
  Watch<int> b_flushing(0);
  std::atomic<bool> a_saw_b{false};
  run_with_hook(f, {"a", "b"}, [&](ChannelState& c, bool force) {
    if (!force) return;
    if (c.channel.id == "b") b_flushing.send(1);
    if (c.channel.id == "a")
      a_saw_b = b_flushing.changed_until(0, std::chrono::steady_clock::now() + std::chrono::minutes(1)).has_value();
  });
  EXPECT_TRUE(a_saw_b.load());
  EXPECT_EQ(f.written->calls, (std::vector<std::string>{"a:1", "b:1", "a:0", "b:0", "flush-stats", "close-wav"}));
}

TEST(DecodeCoordinator, AChannelWhoseFlushFailsLosesOnlyItsOwnLastSamples) {
  log::RingSink logs;
  Fixture f;
  f.block();
  run_with_hook(f, {"a", "b", "c"}, [](ChannelState& c, bool force) {
    if (force && c.channel.id == "b") throw std::runtime_error("b の最後が壊れた");
  });
  EXPECT_EQ(f.written->calls,
            (std::vector<std::string>{"a:1", "b:1", "c:1", "a:0", "b:0", "c:0", "flush-stats", "close-wav"}));
  const auto texts = logs.texts(kWorkerTarget);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "r1: チャンネル 名b の復号処理が panic した: b の最後が壊れた"),
            texts.end());
  EXPECT_EQ(f.states(), (std::vector<RadioState>{running(), idle()}));
}

TEST(DecodeCoordinator, WithFewerSlotsThanPassesTheCostliestGoFirstOneSlotEach) {
  Fixture f;
  f.slots = 1;
  f.block();
  f.blocks.sender.close();
  DecodeThreadSetup setup = f.setup({"a", "b", "c"});
  DecodeState state = make_decode_state(setup, f.options());
  ASSERT_TRUE(update_channels(state, setup.monitored));
  // The last passes' CPU times as a round before would have left them: b the costliest, then c, then a.
  state.channels[0].pass_cpu_seconds = 0.010;
  state.channels[1].pass_cpu_seconds = 0.030;
  state.channels[2].pass_cpu_seconds = 0.020;
  std::atomic<int> running{0}, most{0};
  state.pass = [&, inner = state.pass](ChannelState& c, const ZonedTime& t, bool force) {
    const int now = running.fetch_add(1) + 1;
    most = std::max(most.load(), now);
    ChannelOutput out = inner(c, t, force);
    running.fetch_sub(1);
    return out;
  };
  decode_coordinator_loop(state, setup.blocks, setup.commands, 64);
  ASSERT_EQ(f.pass->calls.size(), 6u);
  // The block's passes in cost order; the flush's follow, in the order their own costs give.
  EXPECT_EQ(std::vector<std::string>(f.pass->calls.begin(), f.pass->calls.begin() + 3),
            (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(f.written->calls,
            (std::vector<std::string>{"a:1", "b:1", "c:1", "a:0", "b:0", "c:0", "flush-stats", "close-wav"}));
}

TEST(DecodeCoordinator, EachBlocksCarrierReadingIsItsOwnWhenTheNextIsAlreadyQueued) {
  // A tone on channel a's frequency in the first and third blocks only; all three are queued before the loop
  // starts, so each next block is taken (and its spectrum computed) while the one before it is decoded.
  Fixture f;
  const auto tone_block = [](bool tone) {
    sdr::IqBlock b(4096);
    if (tone)
      for (std::size_t n = 0; n < b.size(); ++n)
        b[n] = std::polar(0.5f, static_cast<float>(2.0 * std::numbers::pi * 20'000.0 / kRate * static_cast<double>(n)));
    return b;
  };
  for (const bool tone : {true, false, true})
    ASSERT_TRUE(f.blocks.sender.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Block{tone_block(tone)}}));
  std::vector<std::string> seen;
  run_with_hook(f, {"a"}, [&](ChannelState& c, bool force) {
    if (force) return;
    seen.push_back(!c.carrier_measured ? "unmeasured" : std::exchange(c.carrier_present, false) ? "carrier" : "quiet");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"carrier", "quiet", "carrier"}));
}

TEST(DecodeCoordinator, AnEmptyChannelSetStillAnalysesEveryBlock) {
  Fixture f;
  f.block(100);  // shorter than one spectrum segment
  f.command(SessionCommand{SessionCommand::SetMonitored{{}}});
  f.run({"a"});
  EXPECT_TRUE(f.pass->calls.empty());
  EXPECT_EQ(f.written->calls, (std::vector<std::string>{"flush-stats", "close-wav"}));
  EXPECT_EQ(f.all<WaterfallEvent>().size(), 1u);
}

TEST(DecodeCoordinator, FailedWorkersEndTheSessionInErrorAfterTheOthersAreWritten) {
  log::RingSink logs;
  Fixture f;
  f.pass->throwing = {"c", "a"};
  f.block();
  f.block();  // never reached
  f.run({"a", "b", "c"});
  // b's output of the block is written, then the flush covers b alone.
  EXPECT_EQ(f.written->calls, (std::vector<std::string>{"b:1", "b:0", "flush-stats", "close-wav"}));
  const std::string message = "復号処理が異常終了した: 名a（a が壊れた）、名c（c が壊れた）";
  EXPECT_EQ(f.states(), (std::vector<RadioState>{running(), error(message)}));
  const auto texts = logs.texts(kWorkerTarget);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "r1: チャンネル 名c の復号処理が panic した: c が壊れた"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "r1: チャンネル 名a の復号処理が panic した: a が壊れた"), texts.end());
}

TEST(DecodeCoordinator, AWorkerThatCannotStartIsThatChannelsFailure) {
  Fixture f;
  f.block();
  f.run({"a", "b"}, std::size_t{1} << 50);
  EXPECT_TRUE(std::count(f.pass->calls.begin(), f.pass->calls.end(), "a") == 0);
  const auto states = f.states();
  ASSERT_EQ(states.size(), 2u);
  const auto* e = std::get_if<RadioState::Error>(&states[1].kind);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->message.starts_with("復号処理が異常終了した: 名a（")) << e->message;
  EXPECT_NE(e->message.find("）、名b（"), std::string::npos) << e->message;
}

TEST(DecodeCoordinator, AnUnsupportedRateEndsTheSessionWithTheChannelizersMessage) {
  Fixture f;
  f.preset = {channel("a", 100'000)};
  f.block();
  f.run({"a"}, 0, 1'000'003.0);
  const auto states = f.states();
  ASSERT_EQ(states.size(), 1u);
  const auto* e = std::get_if<RadioState::Error>(&states[0].kind);
  ASSERT_TRUE(e);
  EXPECT_NE(e->message.find("1000003"), std::string::npos) << e->message;
  EXPECT_TRUE(f.pass->calls.empty());
}

TEST(DecodeCoordinator, FinishingKeepsAnErrorAndEndsReconnectingAsIdle) {
  for (const bool in_error : {true, false}) {
    Fixture f;
    SessionShared shared("r1", f.events);
    if (in_error) set_radio_state(shared, error("読めない"), 0.0f, false);
    else set_radio_state(shared, RadioState{RadioState::Reconnecting{"切れた"}}, 0.0f, false);
    (void)f.states();
    DecodeThreadSetup setup = f.setup({"a"});
    setup.shared = shared;
    DecodeState state = make_decode_state(setup, f.options());
    ASSERT_TRUE(update_channels(state, std::vector<std::string>{"a"}));
    finish_decoding(state);
    std::vector<RadioState> states;
    bool quality = false;
    while (auto e = f.rx.try_recv()) {
      if (auto* r = std::get_if<RadioStatusEvent>(&**e)) states.push_back(r->state);
      quality |= std::holds_alternative<RxQualityEvent>(**e);
    }
    EXPECT_TRUE(quality);
    if (in_error) EXPECT_TRUE(states.empty());
    else EXPECT_EQ(states, (std::vector<RadioState>{idle()}));
  }
}

TEST(DecodeCoordinator, SeekFlushesSetsThePositionAndRestartsFreshEndKeepsIt) {
  Fixture f;
  f.playback = PlaybackLink{};
  auto replay = std::make_shared<ReplayClock>(ZonedTime::at(0, 0, TimeZone::utc()), kRate);
  f.block(1000);
  ASSERT_TRUE(f.blocks.sender.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Seek{50'000}}));
  f.block(1000);
  ASSERT_TRUE(f.blocks.sender.try_send(sdr::ReaderMessage{sdr::ReaderMessage::End{}}));
  f.block(1000);
  f.blocks.sender.close();
  DecodeThreadSetup setup = f.setup({"a"});
  setup.replay_clock = replay;
  const auto decoded_to_end = setup.shared.playback->decoded_to_end;
  DecodeState state = make_decode_state(setup, f.options());
  ASSERT_TRUE(update_channels(state, setup.monitored));
  state.quality.at("a").frames = 9;
  // Watch the channel's state as each pass sees it.
  std::vector<std::uint64_t> totals;
  state.pass = [&, inner = state.pass](ChannelState& c, const ZonedTime& t, bool force) {
    totals.push_back(c.output.output_total);
    return inner(c, t, force);
  };
  std::vector<std::uint64_t> positions;
  auto rx = f.events.subscribe();
  decode_coordinator_loop(state, setup.blocks, setup.commands, 64);
  EXPECT_EQ(f.pass->calls, (std::vector<std::string>{"a", "a!", "a", "a!", "a", "a!"}));
  // Every pass after a restart starts from an empty channelizer: its totals are one block's output again.
  ASSERT_EQ(totals.size(), 6u);
  EXPECT_EQ(totals[2], totals[0]);
  EXPECT_EQ(totals[4], totals[0]);
  EXPECT_EQ(replay->position.load(), 52'000u);  // 1000 + seek to 50,000 + 1000, the end keeps it, + 1000
  EXPECT_TRUE(decoded_to_end->load());          // the block after the end marker leaves it set
  EXPECT_EQ(state.quality.at("a").weight, 14u);
  EXPECT_EQ(state.quality.at("a").frames, 0u);  // zeroed at each restart
}

TEST(DecodeCoordinator, LostBlocksAddTheirSlotsToChannelsThatDecoded) {
  Fixture f;
  f.pass->slots = 0;
  DecodeThreadSetup setup = f.setup({"a", "u"});
  f.preset.push_back(channel("u", 12'000, Direction::Up));
  setup.channels = std::make_shared<const std::vector<config::Channel>>(f.preset);
  setup.monitored = {"a", "u"};
  setup.sample_rate = kRate;  // a 262,144-sample block is 34.1333 slots
  DecodeState state = make_decode_state(setup, f.options());
  ASSERT_TRUE(update_channels(state, setup.monitored));
  // Blocks sent from here; the dropped count rises before the second and third.
  Sender<sdr::ReaderMessage> tx = f.blocks.sender;
  f.blocks.sender.close();
  state.pass = [&, inner = state.pass](ChannelState& c, const ZonedTime& t, bool force) {
    if (c.channel.id == "a" && !force) state.shared.dropped->fetch_add(1);
    return inner(c, t, force);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Block{sdr::IqBlock(64)}}));
  tx.close();
  decode_coordinator_loop(state, setup.blocks, setup.commands, 64);
  // 34.1333 three times: 34, 34, 34 slots, 0.4 carried; weight 14 on the downlink, 0 on the uplink.
  EXPECT_EQ(state.quality.at("a").expected, 102u * 14u);
  EXPECT_EQ(state.quality.at("u").expected, 0u);
  EXPECT_EQ(state.stats.channels.at("a").expected, 102u * 14u);
  EXPECT_FALSE(state.stats.channels.contains("u"));
}

// A queue filled beforehand: 40 blocks of 64 places, so the first block sees 39 waiting (0.61) and the last none.
TEST(DecodeCoordinator, ALiveSourceShedsTheRescueAndResumesAFileNeverSheds) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "recorded file" : "live source");
    log::RingSink logs;
    Fixture f;
    if (file) f.playback = PlaybackLink{};
    DecodeThreadSetup setup = f.setup({"a"});
    DecodeState state = make_decode_state(setup, f.options());
    ASSERT_TRUE(update_channels(state, setup.monitored));
    std::vector<bool> allowed;
    state.pass = [&, inner = state.pass](ChannelState& c, const ZonedTime& t, bool force) {
      if (!force) allowed.push_back(c.rescue_allowed);
      return inner(c, t, force);
    };
    Sender<sdr::ReaderMessage> tx = f.blocks.sender;
    f.blocks.sender.close();
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(tx.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Block{sdr::IqBlock(64)}}));
    tx.close();
    decode_coordinator_loop(state, setup.blocks, setup.commands, 64);
    std::vector<std::string> rescue;
    for (const std::string& t : logs.texts(kWorkerTarget))
      if (t.find("等化による救済") != std::string::npos) rescue.push_back(t);
    ASSERT_EQ(allowed.size(), 40u);
    if (file) {
      EXPECT_EQ(std::count(allowed.begin(), allowed.end(), false), 0);
      EXPECT_TRUE(rescue.empty());
    } else {
      // Off from the first block (39 waiting) until 8 wait (0.125): the 32nd block resumes it.
      for (std::size_t i = 0; i < allowed.size(); ++i) EXPECT_EQ(allowed[i], i >= 31) << i;
      EXPECT_EQ(rescue, (std::vector<std::string>{"r1: 復号が実時間に追いつかないので、等化による救済を止める",
                                          "r1: 復号が追いついたので、等化による救済を再開する"}));
    }
  }
}

TEST(DecodeCoordinator, RunningIsReportedAgainOnlyAfterAWholeSecond) {
  Fixture f;
  DecodeThreadSetup setup = f.setup({"a"});
  DecodeState state = make_decode_state(setup, f.options());
  ASSERT_TRUE(update_channels(state, setup.monitored));
  state.pass = [&, inner = state.pass](ChannelState& c, const ZonedTime& t, bool force) {
    if (!force) f.monotonic.advance(std::chrono::milliseconds(600));
    return inner(c, t, force);
  };
  Sender<sdr::ReaderMessage> tx = f.blocks.sender;
  f.blocks.sender.close();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Block{sdr::IqBlock(64)}}));
  tx.close();
  decode_coordinator_loop(state, setup.blocks, setup.commands, 64);
  std::vector<std::string> seen;
  while (auto e = f.rx.try_recv()) {
    if (std::holds_alternative<RadioStatusEvent>(**e)) seen.push_back("status");
    if (std::holds_alternative<RxQualityEvent>(**e)) seen.push_back("quality");
    if (std::holds_alternative<WaterfallEvent>(**e)) seen.push_back("row");
  }
  // 0.6 s, 1.2 s (report), 1.8 s, 2.4 s (report); then the final quality and Idle.
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "row", "row", "status", "quality", "row", "row", "status",
                                            "quality", "quality", "status"}));
}

}  // namespace
}  // namespace orvek::engine
