/*
 * Starts named threads, joins them through their handles and fans work out over a list of items.
 * Thread bodies report through channels, a watch or captured state, and waits on replies carry a
 * far deadline, so a lost reply fails the test instead of hanging it. Whatever a body throws comes
 * back as text, from the join or in the result slot of its item. Timed joins poll a fake clock, so
 * their limits pass in fake time.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/watch.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

SteadyTime far() { return std::chrono::steady_clock::now() + 60s; }

struct NameCase {
  const char* given;
  // The name as the running thread reads it back, not as the handle was given it.
  const char* seen;
};

class ThreadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadName, IsCutToFifteenBytesAtACharacterBoundary) {
  Bounded<std::string> seen(1);
  auto t = spawn_named(GetParam().given, [out = seen.sender]() mutable {
    (void)out.try_send(platform::current_thread_name());
  });
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(seen.receiver.recv_until(far()).value(), GetParam().seen);
  EXPECT_TRUE(t->join());
}

// The limit counts bytes, not characters: "orvek-iq-" is 9 bytes, two 3-byte kana bring it to 15,
// and the third would end at 18, so it is left out whole.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadName,
                         ::testing::Values(NameCase{"orvek-read-r1", "orvek-read-r1"},
                                           // 13 bytes, then a 3-byte character that would end at byte 16
                                           NameCase{"orvek-decode-無線1", "orvek-decode-"},
                                           NameCase{"orvek-iq-ラジオ", "orvek-iq-ラジ"},  // exactly 15
                                           NameCase{"orvek-tcp-sink", "orvek-tcp-sink"},
                                           NameCase{"abcdefghijklmnopqrst", "abcdefghijklmno"}));

struct PanicCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*body)();
  const char* text;
};

class ThreadPanic : public ::testing::TestWithParam<PanicCase> {};

TEST_P(ThreadPanic, NoExceptionEscapesAndItsTextIsKept) {
  auto t = spawn_named("panic", [body = GetParam().body] { body(); });
  ASSERT_TRUE(t);
  ThreadEnd end = t->join();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), GetParam().text);
}

// Exceptions give their what() and thrown strings give themselves; a value with no text, such as
// 42, gets one fixed message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPanic,
    ::testing::Values(PanicCase{"exception", [] { throw std::runtime_error("チャンネル壊れ"); }, "チャンネル壊れ"},
                      PanicCase{"owned_text", [] { throw std::string("owned"); }, "owned"},
                      PanicCase{"static_text", [] { throw "static"; }, "static"},
                      PanicCase{"number", [] { throw 42; }, "不明な panic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Joinable, NormalEndAndCapturesReleasedOnTheThread) {
  auto token = std::make_shared<int>(1);
  // The only strong reference moves into the thread's closure, so expiry after join proves that
  // the closure was destroyed before join returned.
  std::weak_ptr<int> watch = token;
  auto t = spawn_named("ends", [token = std::move(token)] { (void)token; });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->join());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(t->joinable());
  EXPECT_TRUE(t->join());  // an empty handle joins at once
}

TEST(Joinable, DroppingTheHandleJoinsTheThread) {
  // A plain bool is enough: the join in the handle's destructor orders the thread's write before
  // the read below.
  bool ran = false;
  { auto t = spawn_named("dropped", [&ran] { ran = true; }); }
  EXPECT_TRUE(ran);
}

TEST(Joinable, JoinForDetachesAfterItsLimitAndTheBodyKeepsItsCaptures) {
  FakeMonotonicClock clock;
  Bounded<int> release(1);
  Bounded<int> released(1);
  // Sends when the thread's captures are destroyed, i.e. after the body is done with them.
  struct OnRelease {
    Sender<int> out;
    ~OnRelease() { (void)out.try_send(1); }
  };
  // Shared, so that moving the closure into the thread does not run ~OnRelease. Held by value,
  // each temporary copy would send on its destruction and report the release too early.
  auto capture = std::make_shared<OnRelease>(released.sender);
  released.sender.close();
  auto t = spawn_named("stuck-sink", [rx = std::move(release.receiver), capture = std::move(capture)]() mutable {
    (void)rx.recv();
  });
  ASSERT_TRUE(t);
  const auto start = clock.now();
  // No value means the limit passed first. For a thread that ended in time the value is its
  // ThreadEnd, which may itself hold an error.
  EXPECT_FALSE(t->join_for(1800ms, clock).has_value());
  EXPECT_GE(clock.now() - start, 1800ms);
  EXPECT_LT(clock.now() - start, 1800ms + 20ms);
  // 1800 ms in steps of 10 ms makes 180 sleeps; the bound above leaves room for less than two
  // steps more.
  EXPECT_GE(clock.sleeps(), 180u);  // polled every 10 ms
  EXPECT_FALSE(t->joinable());

  // The let-go thread still runs and owns what it captured.
  EXPECT_EQ(released.receiver.try_recv().error(), RecvError::Empty);
  // Lets the body's recv return; the thread then ends and drops its captures, and ~OnRelease sends
  // the 1 awaited next.
  ASSERT_TRUE(release.sender.try_send(1));
  EXPECT_EQ(released.receiver.recv_until(far()).value(), 1);
}

TEST(Joinable, JoinForGivesTheEndOfAThreadThatFinishesInTime) {
  FakeMonotonicClock clock;
  auto t = spawn_named("quick", [] { throw std::runtime_error("late"); });
  ASSERT_TRUE(t);
  auto end = t->join_for(24h, clock);  // a fake day: the poll only ends when the thread has
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error(), "late");
}

TEST(SpawnNamed, CreationFailureGivesTheSystemsText) {
  // A stack no machine can map.
  auto t = spawn_named("huge", [] {}, std::size_t{1} << 50);
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().empty());
}

TEST(SpawnNamed, StackSizeIsUsable) {
  Bounded<int> out(1);
  auto t = spawn_named("big-stack", [tx = out.sender]() mutable {
    // 4 MiB inside the 8 MiB asked for. Writing the first and last byte touches both ends of the
    // array, and volatile keeps the compiler from dropping it.
    volatile char buf[4 << 20];  // beyond a 2 MiB default
    buf[0] = 1;
    buf[sizeof buf - 1] = 2;
    (void)tx.try_send(buf[0] + buf[sizeof buf - 1]);
  }, 8 << 20);
  ASSERT_TRUE(t);
  EXPECT_EQ(out.receiver.recv_until(far()).value(), 3);
}

TEST(FanOut, ResultsInItemOrderWithEachFailuresText) {
  std::vector<int> items{1, 2, 3, 4, 5};
  auto out = fan_out(std::span(items), [](int& x) -> int {
    if (x == 2) throw std::runtime_error("二番が落ちた");
    if (x == 4) throw 7;
    x *= 100;  // each worker owns its item
    return x + 1;
  });
  ASSERT_EQ(out.size(), 5u);
  // Each slot is a variant: index 0 holds the worker's result, index 1 the text of what it threw.
  EXPECT_EQ(std::get<0>(out[0]), 101);
  EXPECT_EQ(std::get<1>(out[1]), "二番が落ちた");
  EXPECT_EQ(std::get<0>(out[2]), 301);
  EXPECT_EQ(std::get<1>(out[3]), "不明な panic");
  EXPECT_EQ(std::get<0>(out[4]), 501);
  // Items are changed in place. 2 and 4 keep their values because their workers threw before the
  // multiplication.
  EXPECT_EQ(items, (std::vector<int>{100, 2, 300, 4, 500}));
}

TEST(FanOut, RunsAllItemsAtOnce) {
  // Every worker waits until all have started: run one after another, the first would wait in vain.
  constexpr int kWorkers = 6;
  std::atomic<int> started{0};
  Watch<int> all_started(0);
  std::vector<int> items(kWorkers);
  auto out = fan_out(std::span(items), [&](int&) {
    // fetch_add gives the count before the addition, so exactly one worker, the one that reads 5,
    // sends the signal.
    if (started.fetch_add(1) + 1 == kWorkers) all_started.send(1);
    return all_started.changed_until(0, far()).has_value();
  });
  ASSERT_EQ(out.size(), std::size_t(kWorkers));
  for (auto& r : out) EXPECT_TRUE(std::get<0>(r));
}

TEST(FanOut, NoItemsNoThreads) {
  std::vector<int> none;
  EXPECT_TRUE(fan_out(std::span(none), [](int&) { return 1; }).empty());
}

}  // namespace
}  // namespace orvek
