/*
 * Runs the reader loop against scripted sample sources and checks what it leaves behind: messages
 * on the block queue, the shared radio state and counters, events, calls to the gain stage and log
 * lines. A rig fills in the closure the loop consumes and keeps the opposite ends, so a test moves
 * the closure into the loop and inspects the rig after the loop has returned. Finite scripts end
 * the loop by themselves and run on the test's own thread. Where the loop has to block, it runs on
 * a spawned thread, and the test waits on the source's probe before it raises the stop flag.
 */
#include "engine/reader_loop.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "engine/tests/scripted_source.h"

namespace orvek::engine {
namespace {

using testing::ScriptedSource;
using testing::Step;
using Msg = sdr::ReaderMessage;

// The log target under which the loop's report lines are looked up; lines logged under other
// targets do not enter the counts.
constexpr std::string_view kTarget = "orvek_engine::worker";

// A gain stage that notes what reached it and how many reads had begun by then.
struct GainLog {
  // Has no lock of its own: the tests read it after the loop has returned on the same thread.
  std::vector<std::string> seen;
};
class NotingGain final : public ReaderGainStage {
 public:
  NotingGain(std::shared_ptr<GainLog> log, std::shared_ptr<testing::ScriptProbe> probe)
      : log_(std::move(log)), probe_(std::move(probe)) {}
  // Notes the read count next to the command, which lets a test prove that a command was handled
  // before a given read. The count is copied under the probe's mutex because the source updates
  // the same probe. Anything other than SetGain is taken as SetAuto, and std::get throws if it is
  // neither.
  std::optional<std::string> command(const ReaderCommand& c, sdr::IqSource&) override {
    std::size_t reads;
    {
      std::lock_guard lock(probe_->mutex);
      reads = probe_->reads;
    }
    if (const auto* g = std::get_if<ReaderCommand::SetGain>(&c.kind))
      log_->seen.push_back(fmt::format("gain {} after {} reads", g->gain.kind.index(), reads));
    else
      log_->seen.push_back(fmt::format("auto {} after {} reads", std::get<ReaderCommand::SetAuto>(c.kind).on, reads));
    return std::nullopt;
  }
  std::optional<std::string> block(std::span<const sdr::Iq> s, const CounterGrowth& g, const sdr::SourceCounters&,
                                   sdr::IqSource&) override {
    log_->seen.push_back(fmt::format("block {} +{}/{}", s.size(), g.clipped, g.counted));
    return std::nullopt;
  }

 private:
  std::shared_ptr<GainLog> log_;
  std::shared_ptr<testing::ScriptProbe> probe_;
};

// The command is built in place of the parameter and moved on inside, where g++ 12 with the sanitizers does not
// mistake the variant's other alternatives for uninitialised storage.
[[gnu::noinline]] bool push(Sender<ReaderCommand>& to, ReaderCommand command) {
  return to.try_send(std::move(command)).has_value();
}

struct Rig {
  // With recorded true the loop waits for room on a full queue; with false it drops the block and
  // counts it. With repeat the script starts over, so the loop ends only through the stop flag or
  // a closed queue.
  explicit Rig(std::vector<Step> script, std::size_t capacity = 64, bool recorded = true, bool repeat = false)
      : queue(capacity), shared("r1", events) {
    auto src = std::make_unique<ScriptedSource>(std::move(script), 2'400'000.0, repeat);
    // The probe is fetched before the source moves into the closure; it is the test's remaining
    // view of the source afterwards.
    probe = src->probe();
    src->set_stop_flag(stop);
    closure.gain = std::make_unique<NotingGain>(gain_log, probe);
    closure.blocks = std::move(queue.sender);
    closure.iq = std::make_unique<NoIqStage>();
    closure.commands = std::move(commands.receiver);
    // The clone refers to the same state and counters, so what the loop stores can be read through
    // rig.shared.
    closure.shared = shared.clone();
    closure.radio_id = "r1";
    closure.stop = stop;
    closure.source = std::move(src);
    closure.sample_rate = 2'400'000.0;
    closure.recorded_file = recorded;
    // A plain pointer into the rig, so the rig has to outlive the loop and stay where it was
    // built.
    closure.clock = &clock;
  }

  // What the queue delivered, as text: "B<n>", "S<pos>", "E"; the last entry tells whether it then closed.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto m = queue.receiver.try_recv();
      // Disconnected comes up only once the queue is empty and the sender is gone. A final
      // "closed" therefore shows that the loop let go of its sender, and messages still queued are
      // listed before it.
      if (!m) {
        out.push_back(m.error() == RecvError::Disconnected ? "closed" : "open");
        return out;
      }
      if (auto* b = std::get_if<Msg::Block>(&m->kind)) out.push_back(fmt::format("B{}", b->samples.size()));
      else if (auto* s = std::get_if<Msg::Seek>(&m->kind)) out.push_back(fmt::format("S{}", s->position));
      else out.push_back("E");
    }
  }

  // Members are built in declaration order, so events has to stand above watch and shared, which
  // are made from it. The subscription exists before the loop starts, so no event is missed.
  EngineEventSender events{64};
  EngineEventSender::Receiver watch = events.subscribe();
  Bounded<Msg> queue;
  Unbounded<ReaderCommand> commands;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GainLog> gain_log = std::make_shared<GainLog>();
  std::shared_ptr<testing::ScriptProbe> probe;
  FakeMonotonicClock clock;
  SessionShared shared;
  // Placeholder values for members without a default; the constructor body replaces them before
  // the closure is used.
  ReaderThreadClosure closure{nullptr, {}, nullptr, {}, SessionShared("", EngineEventSender{1}), "", nullptr, nullptr};
};

// A read of zero samples ends the loop only if it brings no marker. In the second case the seek to
// 500 comes without samples, yet the loop goes on and delivers B7. In the first, the end marker
// passes as E and the empty read after it closes the queue.
TEST(ReaderLoop, MarkersGoAheadOfTheirBlocksAndAnEmptyReadWithoutOneEnds) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"end, then an empty read", {Step::block(10), Step::end(), Step::block(0)}, {"B10", "E", "closed"}},
      {"seek without samples", {Step::block(3), Step::seek(500), Step::block(7)}, {"B3", "S500", "B7", "closed"}},
      {"seek with its block", {Step::seek(42, 5), Step::block(1)}, {"S42", "B5", "B1", "closed"}},
      {"nothing at all", {}, {"closed"}},
  };
  for (const Case& c : cases) {
    Rig rig(c.script);
    run_reader_loop(std::move(rig.closure));
    EXPECT_EQ(rig.drain(), c.delivered) << c.name;
    EXPECT_TRUE(rig.probe->released) << c.name << ": the source is released on the way out";
  }
}

TEST(ReaderLoop, ReadErrorIsTheErrorStateWithExactlyItsText) {
  Rig rig({Step::block(4), Step::fail("USB の転送が止まった（-7）")});
  // Set to a non-zero value first, so that the zero checked below proves the loop reset it.
  rig.shared.queue_fill->store(0.5f);
  run_reader_loop(std::move(rig.closure));
  EXPECT_EQ(read_radio_state(*rig.shared.state), (RadioState{RadioState::Error{"USB の転送が止まった（-7）"}}));
  EXPECT_EQ(rig.shared.queue_fill->load(), 0.0f);
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{"B4", "closed"}));
  auto e = rig.watch.try_recv();
  ASSERT_TRUE(e);
  const auto& status = std::get<RadioStatusEvent>(**e);
  EXPECT_EQ(status.state, (RadioState{RadioState::Error{"USB の転送が止まった（-7）"}}));
}

// The interrupted kind alone does not count as a stop: with the flag still false, the text of the
// failed read becomes the error state.
TEST(ReaderLoop, InterruptedWithoutTheStopFlagIsAnError) {
  Rig rig({Step::fail("割り込まれた", sdr::IoErrorKind::interrupted)});
  run_reader_loop(std::move(rig.closure));
  EXPECT_EQ(read_radio_state(*rig.shared.state), (RadioState{RadioState::Error{"割り込まれた"}}));
}

TEST(ReaderLoop, StopInsideReadChunkEndsQuietlyWithTheEndReport) {
  log::RingSink sink;
  Rig rig({Step::block(100), Step::wait_for_stop()});
  auto thread = spawn_thread("reader", [c = std::move(rig.closure)]() mutable { run_reader_loop(std::move(c)); });
  ASSERT_TRUE(thread);
  // Waits until the source is blocked inside its read. Raising the flag earlier could end the loop
  // between two reads and leave the case untested.
  ASSERT_TRUE(rig.probe->wait([](auto& p) { return p.waiting; }));
  rig.stop->store(true);
  ASSERT_TRUE(thread->join());
  // Opening is the state the session started with, so a requested stop leaves the stored state
  // untouched.
  EXPECT_EQ(read_radio_state(*rig.shared.state), (RadioState{RadioState::Opening{}}));
  EXPECT_FALSE(rig.watch.try_recv()) << "no status is published";
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{"B100", "closed"}));
  const auto texts = sink.texts(kTarget);
  ASSERT_EQ(texts.size(), 1u);
  // The fake clock never moves here, so the report covers 0 s and shows 0.0% in spite of the 100
  // samples.
  EXPECT_EQ(texts[0], "r1: 0s サンプル 100（0.0%） 電力 -9.0 dBFS 最大 -9.0 dBFS 取りこぼし 0 溢れ 0（読み出しの終わり）");
  for (const auto& r : sink.records()) EXPECT_LT(r.level, log::Level::Warn) << r.text;
}

TEST(ReaderLoop, LiveSourceDropsAndCountsBlocksOnAFullQueue) {
  Rig rig({Step::block(8), Step::block(8), Step::block(8), Step::block(8), Step::block(8)}, 2, false);
  run_reader_loop(std::move(rig.closure));
  // Nobody drains the queue during the run: of five blocks two fit and the other three are
  // dropped.
  EXPECT_EQ(rig.shared.dropped->load(), 3u);
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{"B8", "B8", "closed"}));
}

TEST(ReaderLoop, RecordedFileWaitsForTheDecoderAndStopsWhileWaiting) {
  Rig rig({Step::block(8)}, 2, true, true);
  auto thread = spawn_thread("reader", [c = std::move(rig.closure)]() mutable { run_reader_loop(std::move(c)); });
  ASSERT_TRUE(thread);
  // Two blocks fill the queue; the third read's block waits for room.
  ASSERT_TRUE(rig.probe->wait([](auto& p) { return p.reads >= 3; }));
  rig.stop->store(true);
  ASSERT_TRUE(thread->join());
  // The third block was still waiting for room when the stop came. It is neither delivered nor
  // counted as dropped, and no fourth read begins.
  EXPECT_EQ(rig.shared.dropped->load(), 0u);
  EXPECT_EQ(rig.probe->reads, 3u);
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{"B8", "B8", "closed"}));
}

TEST(ReaderLoop, ADecoderThatIsGoneEndsTheLoop) {
  Rig rig({Step::block(8)}, 2, true, true);
  // Closed before the loop starts, so the first block cannot be delivered. The script repeats, so
  // without that exit the loop would read on for ever.
  rig.queue.receiver.close();
  run_reader_loop(std::move(rig.closure));
  EXPECT_EQ(rig.probe->reads, 1u);
}

TEST(ReaderLoop, CommandsOfOnePassAreHandledInOrderBeforeTheNextRead) {
  Rig rig({Step::block(2)});
  // Both commands are queued before the loop runs, so a single pass finds them together. The "gain
  // 1" expected below is the position of HackRf in the gain variant.
  ASSERT_TRUE(push(rig.commands.sender, ReaderCommand{ReaderCommand::SetAuto{true}}));
  ASSERT_TRUE(push(rig.commands.sender,
                   ReaderCommand{ReaderCommand::SetGain{config::GainConfig{config::GainConfig::HackRf{}}}}));
  run_reader_loop(std::move(rig.closure));
  EXPECT_EQ(rig.gain_log->seen,
            (std::vector<std::string>{"auto true after 0 reads", "gain 1 after 0 reads", "block 2 +0/0"}));
}

TEST(ReaderLoop, CountersReachTheInputStatusAndTheGainWindow) {
  // Source counters are running totals. The input status keeps the latest totals, 3 and 16, while
  // the gain stage gets the growth per block: 2 of 8, then 3 - 2 = 1 of 16 - 8 = 8. The loss
  // figure goes from 7 to 0, which shows it is overwritten and not summed.
  Step a = Step::block(4);
  a.counters = sdr::SourceCounters{2, 8, 1.0f};
  a.dropped_total = 7;
  Step b = Step::block(4);
  b.counters = sdr::SourceCounters{3, 16, 0.5f};
  Rig rig({a, b});
  run_reader_loop(std::move(rig.closure));
  EXPECT_EQ(rig.shared.input->clipped.load(), 3u);
  EXPECT_EQ(rig.shared.input->samples.load(), 16u);
  EXPECT_EQ(rig.shared.overflow->load(), 0u) << "the loss count of the last block read";
  EXPECT_EQ(rig.gain_log->seen, (std::vector<std::string>{"block 4 +2/8", "block 4 +1/8"}));
}

// A clock that moves 25 s on every read: reports after the third block (75 s) and at the end.
class PacedSource final : public sdr::IqSource {
 public:
  PacedSource(FakeMonotonicClock& clock, int blocks) : clock_(clock), left_(blocks) {}
  sdr::IoResult<std::size_t> read_chunk(sdr::IqBlock& b) override {
    b.clear();
    // The clock moves on the final empty read too, so four blocks take five reads and 125 s.
    clock_.advance(std::chrono::seconds(25));
    if (left_-- <= 0) return std::size_t{0};
    b.assign(1000, sdr::Iq{0.0f, 0.0f});
    counters_.converted += 1000;
    counters_.clipped += 5;
    ++dropped_;
    return std::size_t{1000};
  }
  double sample_rate_hz() const override { return 1000.0; }
  double center_freq_hz() const override { return 0; }
  std::uint64_t dropped_total() const override { return dropped_; }
  void set_stop_flag(sdr::StopFlag) override {}
  sdr::SourceCounters counters() const override { return counters_; }
  sdr::GainSteps gain_steps() const override { return {}; }

 private:
  FakeMonotonicClock& clock_;
  int left_;
  sdr::SourceCounters counters_;
  std::uint64_t dropped_ = 0;
};

// The third block brings the clock to 75 s, the first time 60 s are exceeded: 3000 samples of the
// 75000 due at 1000 per second are 4.0%. The fourth block and the ending read fill the other 50 s
// with 1000 of 50000, or 2.0%. Losses are given per report, 3 and then 1, and 5 clipped in each
// 1000 make 0.50%.
TEST(ReaderLoop, ReportsEverySixtySecondsOnTheReportClock) {
  log::RingSink sink;
  Rig rig({});
  // Swapped in after the rig is built because the source needs the rig's own clock.
  rig.closure.source = std::make_unique<PacedSource>(rig.clock, 4);
  rig.closure.sample_rate = 1000.0;
  run_reader_loop(std::move(rig.closure));
  EXPECT_EQ(sink.texts(kTarget),
            (std::vector<std::string>{
                "r1: 75s サンプル 3000（4.0%） 電力 無信号（全サンプル 0） 取りこぼし 3 溢れ 0 飽和 0.50%",
                "r1: 50s サンプル 1000（2.0%） 電力 無信号（全サンプル 0） 取りこぼし 1 溢れ 0 飽和 0.50%（読み出しの終わり）",
            }));
}

TEST(ReaderLoop, BelowInfoNoReportLines) {
  log::RingSink sink;
  const log::Level before = log::level();
  Rig rig({});
  rig.closure.source = std::make_unique<PacedSource>(rig.clock, 4);
  // The same source would give two report lines at the usual level, so their absence comes from
  // the level alone. The level is global and is put back right after the run.
  log::set_level(log::Level::Warn);
  run_reader_loop(std::move(rig.closure));
  log::set_level(before);
  EXPECT_TRUE(sink.texts(kTarget).empty());
}

}  // namespace
}  // namespace orvek::engine
