// The slot through which recorders offer lines to the TCP sink, and the sink's start and stop as the engine does
// them, with the sender thread held back (its body is kept, not run) so the queue is seen as the recorders see it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/tcp_sink.h"
#include "tcp_sink_fixture.h"

namespace orvek::engine {
namespace {

using testing::sink_config;
using testing::StatusWatch;

// A slot filled by hand, its queue's receiving end kept by the test.
struct FilledSlot {
  // The counter is shared with the link, so the test can still read it after the slot has been
  // emptied. Members are built before this body runs, which is why `dropped` is not null here. The
  // default generation 7 is the one a test passes to tcp_sink_dropped().
  explicit FilledSlot(bool frames = true, bool events = true, std::uint64_t generation = 7) {
    auto [tx, rx] = Bounded<TcpLine>(kTcpSinkQueueLines);
    lines = std::move(rx);
    slot.link = TcpSinkSlot::Link{std::move(tx), dropped, generation, frames, events};
  }
  // Drains without waiting: it stops at the first failed try_recv(), so an empty queue and a
  // closed one look the same here.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    while (auto l = lines.try_recv()) out.push_back(**l);
    return out;
  }
  TcpSinkSlot slot;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  Receiver<TcpLine> lines;
};

// Kinds are matched exactly: "Frames", "stats" and the empty kind are refused even with both
// switches on. A refused line is not a lost one, so the counter stays at 0 throughout.
TEST(TcpSinkSlot, TakesOnlyTheSwitchedOnKindsOfARunningSink) {
  struct Case {
    bool has_sink, frames, events;
    std::string_view kind;
    bool takes;
  } cases[] = {
      {false, true, true, "frames", false}, {false, true, true, "events", false},
      {true, true, true, "frames", true},   {true, true, true, "events", true},
      {true, true, false, "frames", true},  {true, true, false, "events", false},
      {true, false, true, "frames", false}, {true, false, true, "events", true},
      {true, true, true, "stats", false},   {true, true, true, "", false},
      {true, true, true, "Frames", false},
  };
  for (const Case& c : cases) {
    FilledSlot f(c.frames, c.events);
    if (!c.has_sink) f.slot.link.reset();
    SCOPED_TRACE(::testing::Message() << c.has_sink << c.frames << c.events << " " << c.kind);
    EXPECT_EQ(tcp_sink_takes_kind(f.slot, c.kind), c.takes);
    // Offered even where the answer above was no, because forwarding has to apply the same rule by
    // itself.
    forward_to_tcp_sink(f.slot, c.kind, "{\"x\":1}");
    EXPECT_EQ(f.taken().size(), c.takes ? 1u : 0u);
    EXPECT_EQ(f.dropped->load(), 0u);
  }
}

// The queue holds 256 lines, so of the 300 offered 300 - 256 = 44 are counted. A full queue
// refuses the new line rather than pushing out an old one, hence the texts "0" to "255" below.
TEST(TcpSinkSlot, AFullQueueCountsEveryFurtherLineAndKeepsTheFirst256) {
  FilledSlot f;
  for (int i = 0; i < 300; ++i) forward_to_tcp_sink(f.slot, i % 2 ? "events" : "frames", std::to_string(i));
  EXPECT_EQ(f.dropped->load(), 44u);
  EXPECT_EQ(tcp_sink_dropped(f.slot, 7), 44u);
  const auto got = f.taken();
  ASSERT_EQ(got.size(), 256u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
  // Room again: the next line is queued, not counted.
  forward_to_tcp_sink(f.slot, "frames", "again");
  EXPECT_EQ(f.taken(), std::vector<std::string>{"again"});
  EXPECT_EQ(f.dropped->load(), 44u);
}

// The text has a NUL in the middle; a copy made as a C string would end there and lose the last
// five bytes.
TEST(TcpSinkSlot, AQueuedLineIsAnExactCopyOfTheText) {
  FilledSlot f;
  std::string line = "{\"summary\":\"呼出 \\\"A\\\"\",\"x\":[1,2]}";
  line.push_back('\0');
  line += "tail";
  forward_to_tcp_sink(f.slot, "events", line);
  line[0] = '!';  // the caller's buffer is reused at once
  auto got = f.taken();
  ASSERT_EQ(got.size(), 1u);
  // `line` now differs from the queued copy in its first byte alone, so that byte is checked by
  // itself and the rest against the changed buffer.
  EXPECT_EQ(got[0].size(), line.size());
  EXPECT_EQ(got[0][0], '{');
  EXPECT_EQ(got[0].substr(1), line.substr(1));
}

// The 300 lines are more than the queue's 256, so a closed queue mistaken for a full one would
// show in the count. The link itself stays in the slot, so the kind is still taken; it takes a
// detach to empty it.
TEST(TcpSinkSlot, AClosedQueueDiscardsLinesUncounted) {
  FilledSlot f;
  f.lines.close();  // the sender thread has ended
  for (int i = 0; i < 300; ++i) forward_to_tcp_sink(f.slot, "frames", "x");
  EXPECT_EQ(f.dropped->load(), 0u);
  EXPECT_TRUE(tcp_sink_takes_kind(f.slot, "frames"));
}

// Generations 4 and 6 leave the sink of generation 5 alone, so the number has to match exactly.
// The detach drops the link's sending end: the reader still gets "a" and then Disconnected, which
// tells it that nothing more can come.
TEST(TcpSinkSlot, DetachEmptiesOnlyTheSinkOfItsGenerationAndTheQueueEndsAfterItsLines) {
  FilledSlot f(true, true, 5);
  forward_to_tcp_sink(f.slot, "frames", "a");
  detach_tcp_link(f.slot, 4);  // an older sink's stop
  EXPECT_TRUE(tcp_sink_takes_kind(f.slot, "frames"));
  detach_tcp_link(f.slot, 6);
  EXPECT_TRUE(f.slot.link.has_value());
  detach_tcp_link(f.slot, 5);
  EXPECT_FALSE(f.slot.link.has_value());
  EXPECT_FALSE(tcp_sink_takes_kind(f.slot, "frames"));
  EXPECT_EQ(tcp_sink_dropped(f.slot, 5), 0u);
  forward_to_tcp_sink(f.slot, "frames", "b");  // no sink: nothing
  auto first = f.lines.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "a");
  auto end = f.lines.try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::Disconnected);
}

// Asking with another generation reads 0, so a replaced sink can't report its successor's losses
// as its own.
TEST(TcpSinkSlot, TheDroppedCountIsReadOnlyForTheSinkThatFilledTheSlot) {
  FilledSlot f(true, true, 9);
  f.dropped->store(12);
  EXPECT_EQ(tcp_sink_dropped(f.slot, 9), 12u);
  EXPECT_EQ(tcp_sink_dropped(f.slot, 8), 0u);
}

TEST(TcpSinkGeneration, EveryStartTakesTheNextNumber) {
  const std::uint64_t a = next_tcp_sink_generation();
  const std::uint64_t b = next_tcp_sink_generation();
  EXPECT_EQ(b, a + 1);
}

// ---- start and stop with the sender held back ----

// Seams whose thread runs nothing while the test lives: the sender's state (and with it the queue's receiving
// end) is kept unrun, so lines stay queued.
struct HeldSender {
  // The returned seams point back at this object, so it has to outlive any start made through
  // them. Apart from `spawn` they are the system's.
  std::shared_ptr<TcpSinkSeams> seams() {
    auto s = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());
    s->spawn = [this](std::string_view, std::move_only_function<void()> body) {
      bodies.push_back(std::move(body));
      // A real thread with an empty body, so the stop gets one that ends at once instead of
      // waiting for the kept sender.
      return spawn_thread("held", [] {});
    };
    return s;
  }
  std::vector<std::move_only_function<void()>> bodies;
};

TEST(TcpSinkStartStop, AStartFillsTheSlotWithTheSwitchesAndAStopEmptiesItWithALastStatus) {
  HeldSender held;
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(64);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink = start_tcp_sink(sink_config("::1", 9, true, false), slot, events, held.seams());
  EXPECT_EQ(sink->target, "::1:9");
  EXPECT_TRUE(tcp_sink_takes_kind(*slot, "frames"));
  EXPECT_FALSE(tcp_sink_takes_kind(*slot, "events"));
  {
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->link);
    EXPECT_EQ(slot->link->generation, sink->generation);
  }
  // 256 lines fill the queue and the other 5 are counted.
  for (int i = 0; i < 261; ++i) forward_to_tcp_sink(*slot, "frames", "f");
  EXPECT_EQ(tcp_sink_dropped(*slot, sink->generation), 5u);
  EXPECT_FALSE(watch.poll());  // the held sender said nothing

  stop_tcp_sink(sink);
  EXPECT_FALSE(sink.has_value());
  EXPECT_FALSE(tcp_sink_takes_kind(*slot, "frames"));
  auto last = watch.poll();
  ASSERT_TRUE(last);
  // The last status carries the 5 lost lines; the 256 that were still queued are not counted as
  // lost.
  EXPECT_EQ(*last, (TcpSinkStatusEvent{"::1:9", false, "止めた", 5}));
  EXPECT_FALSE(watch.poll());

  // The next sink counts afresh, under a new generation.
  std::optional<TcpSinkHandle> next = start_tcp_sink(sink_config("h", 1), slot, events, held.seams());
  EXPECT_EQ(tcp_sink_dropped(*slot, next->generation), 0u);
  forward_to_tcp_sink(*slot, "events", "e");
  stop_tcp_sink(next);
  EXPECT_EQ(watch.poll(), (TcpSinkStatusEvent{"h:1", false, "止めた", 0}));
}

// 259 lines cost the first sink 3, and the second start takes that count over. When the first sink
// stops, the slot is already under the second generation, so it reports 0 and leaves the slot
// alone. The 3 then appear once, in the second sink's last status.
TEST(TcpSinkStartStop, TwoStartsLeaveTheSecondSinkInTheSlotAndTheFirstStopDoesNotEmptyIt) {
  HeldSender held;
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(64);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> first = start_tcp_sink(sink_config("a", 1), slot, events, held.seams());
  for (int i = 0; i < 259; ++i) forward_to_tcp_sink(*slot, "frames", "f");
  std::optional<TcpSinkHandle> second = start_tcp_sink(sink_config("b", 2, false, true), slot, events, held.seams());
  EXPECT_NE(first->generation, second->generation);
  // The sink that was never stopped hands its 3 lost lines on to the one that replaced it.
  EXPECT_EQ(tcp_sink_dropped(*slot, second->generation), 3u);
  stop_tcp_sink(first);
  EXPECT_EQ(watch.poll(), (TcpSinkStatusEvent{"a:1", false, "止めた", 0}));
  EXPECT_TRUE(tcp_sink_takes_kind(*slot, "events"));
  {
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->link);
    EXPECT_EQ(slot->link->generation, second->generation);
  }
  stop_tcp_sink(second);
  EXPECT_EQ(watch.poll(), (TcpSinkStatusEvent{"b:2", false, "止めた", 3}));
  EXPECT_FALSE(slot->link.has_value());
}

TEST(TcpSinkStartStop, StoppingWithoutASinkDoesNothingAndPublishesNothing) {
  EngineEventSender events(8);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> none;
  stop_tcp_sink(none);
  EXPECT_FALSE(watch.poll());
}

// start_tcp_sink() still returns a handle, with no thread in it, and leaves the slot without a
// link. Lines offered then are ignored, not counted, and the stop has nothing to join but still
// sends the final status.
TEST(TcpSinkStartStop, AThreadThatCannotStartIsLoggedTheSlotStaysEmptyAndTheStopStillReports) {
  log::RingSink logs;
  auto seams = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());
  seams->spawn = [](std::string_view, std::move_only_function<void()>) -> std::expected<Joinable, std::string> {
    return std::unexpected("Resource temporarily unavailable");
  };
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(8);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink = start_tcp_sink(sink_config("127.0.0.1", 35263), slot, events, seams);
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->thread.has_value());
  EXPECT_FALSE(tcp_sink_takes_kind(*slot, "frames"));
  forward_to_tcp_sink(*slot, "frames", "x");
  EXPECT_EQ(tcp_sink_dropped(*slot, sink->generation), 0u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (log::Record{log::Level::Error, std::string(kTcpSinkLog),
                                     "TCP の送信スレッドを起こせない: Resource temporarily unavailable"}));
  stop_tcp_sink(sink);
  EXPECT_EQ(watch.poll(), (TcpSinkStatusEvent{"127.0.0.1:35263", false, "止めた", 0}));
  EXPECT_EQ(logs.records().size(), 1u);  // no warning about a thread that never was
}

}  // namespace
}  // namespace orvek::engine
