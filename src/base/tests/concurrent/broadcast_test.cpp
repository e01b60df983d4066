/*
 * Checks a broadcast channel, where each receiver reads the same events at its own pace, and a
 * watch, which holds just the latest value with a version. A broadcast keeps a limited number of
 * events, so a slow receiver is first told how many it lost and then goes on with the oldest one
 * still kept. Copies of a sender or a watch share one channel or value, and a broadcast closes
 * when its last sender does. Tests that need another thread wait with a distant deadline, so a
 * lost wakeup fails the test instead of hanging it.
 */
#include "base/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/thread.h"
#include "base/watch.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

// A deadline a passing run does not come near.
SteadyTime far() { return std::chrono::steady_clock::now() + 60s; }

// The expected loss is what was sent beyond the capacity: 10 events into room for 3 lose 7.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;  // 0: no Lagged
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// pending() includes events already overwritten, so it equals the number sent even after a loss.
// The values are their own indexes, so the first one kept equals the number missed: with capacity
// 3 and 10 sent, 7 are lost and 7, 8 and 9 are read.
TEST_P(BroadcastLag, CountsTheLostEventsExactlyThenResumesAtTheOldestKept) {
  const auto c = GetParam();
  Broadcast<int> tx(c.capacity);
  auto rx = tx.subscribe();
  for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.pending(), std::uint64_t(c.sent));

  int expect = 0;
  // The loss is reported once, as an error in place of an event, and this call moves the receiver
  // to the oldest event kept.
  if (c.missed > 0) {
    auto lag = rx.try_recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().error, BroadcastError::Lagged);
    EXPECT_EQ(lag.error().missed, c.missed);
    expect = int(c.missed);
  }
  for (; expect < c.sent; ++expect) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << "event " << expect;
    EXPECT_EQ(**v, expect);
  }
  EXPECT_EQ(rx.try_recv().error().error, BroadcastError::Empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{4, 4, 0},    // exactly full: nothing lost
                                           LagCase{4, 5, 1},    // one more than capacity behind
                                           LagCase{3, 10, 7},   //
                                           LagCase{1, 2, 1},    //
                                           LagCase{16384, 16385 + 99, 100}));

// Of events 0 to 4, the last two are kept and three are lost. After reading 3 the receiver is due
// 4; once 5 to 8 are sent only 7 and 8 remain, so 4, 5 and 6 make the second count.
TEST(Broadcast, LaggingAgainAfterResumingCountsOnlyTheNewLoss) {
  Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) (void)tx.send(i);
  EXPECT_EQ(rx.try_recv().error().missed, 3u);
  EXPECT_EQ(**rx.try_recv(), 3);
  for (int i = 5; i < 9; ++i) (void)tx.send(i);  // 4 unread since event 4, room for 2
  EXPECT_EQ(rx.try_recv().error().missed, 3u);
  EXPECT_EQ(**rx.try_recv(), 7);
  EXPECT_EQ(**rx.try_recv(), 8);
}

// A send without receivers returns false, and its event is not kept for later ones. Closing a
// receiver and destroying it both take it out of the count.
TEST(Broadcast, SendFailsWithNoReceiverAndNewReceiversSeeOnlyLaterEvents) {
  Broadcast<int> tx(8);
  EXPECT_FALSE(tx.send(1));
  auto a = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  auto b = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(**a.try_recv(), 2);
  EXPECT_EQ(**a.try_recv(), 3);
  EXPECT_EQ(**b.try_recv(), 3);
  EXPECT_EQ(b.try_recv().error().error, BroadcastError::Empty);
  a.close();
  { auto gone = std::move(b); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(4));
  // A receiver made now starts after everything sent before.
  auto c = tx.subscribe();
  EXPECT_EQ(c.try_recv().error().error, BroadcastError::Empty);
}

// Equal addresses show that both receivers point at the same vector, so an event is not copied for
// each receiver.
TEST(Broadcast, ReceiversShareOneImmutableEvent) {
  Broadcast<std::vector<int>> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  (void)tx.send(std::vector<int>(1000, 5));
  auto x = a.try_recv();
  auto y = b.try_recv();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->get(), y->get());
}

// Closing one sender ends that handle alone. With another open, a drained receiver reports Empty;
// Closed comes once the last sender is closed and the kept events are read.
TEST(Broadcast, ClosedAfterTheLastSenderAndTheDrain) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  Broadcast<int> other = tx;
  (void)tx.send(1);
  tx.close();
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error().error, BroadcastError::Empty);  // `other` still sends
  (void)other.send(2);
  other.close();
  EXPECT_EQ(**rx.recv_until(far()), 2);
  EXPECT_EQ(rx.try_recv().error().error, BroadcastError::Closed);
  EXPECT_EQ(rx.recv().error().error, BroadcastError::Closed);
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  Bounded<int> seen(4);
  // The thread reports through a second channel: received values as they are, -1 for Closed and -2
  // for another error. The result does not depend on whether it is already waiting when the send
  // comes, since the event is kept.
  auto t = spawn_named("bc-wait", [rx = std::move(rx), out = seen.sender]() mutable {
    for (;;) {
      auto v = rx.recv();
      if (!v) {
        (void)out.try_send(v.error().error == BroadcastError::Closed ? -1 : -2);
        return;
      }
      (void)out.try_send(**v);
    }
  });
  ASSERT_TRUE(t);
  (void)tx.send(10);
  EXPECT_EQ(seen.receiver.recv_until(far()).value(), 10);
  tx.close();
  EXPECT_EQ(seen.receiver.recv_until(far()).value(), -1);
}

// Just the lower bound is checked, as a busy machine may return later.
TEST(Broadcast, RecvUntilTimesOut) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_EQ(rx.recv_until(deadline).error().error, BroadcastError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

// The waker has run by the time send returns, so the values can be compared without waiting. Two
// sends and the close make three calls; the last finds nothing to read.
TEST(Broadcast, WakerRunsOutsideTheLockOnEverySendAndOnClose) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  std::vector<int> taken;
  int wakes = 0;
  // Receiving inside the waker would deadlock if the channel's lock were held.
  rx.set_waker([&] {
    ++wakes;
    while (auto v = rx.try_recv()) taken.push_back(**v);
  });
  (void)tx.send(1);
  (void)tx.send(2);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  tx.close();
  EXPECT_EQ(wakes, 3);
}

// The second receiver keeps the channel in use, so the later send still succeeds and would show a
// call to the waker of the destroyed one.
TEST(Broadcast, DroppedReceiversWakerIsNeverCalledAgain) {
  Broadcast<int> tx(4);
  auto keep = tx.subscribe();
  int wakes = 0;
  {
    auto rx = tx.subscribe();
    rx.set_waker([&] { ++wakes; });
    (void)tx.send(1);
  }
  (void)tx.send(2);
  EXPECT_EQ(wakes, 1);
  // Clearing a waker stops the calls too.
  int kept = 0;
  keep.set_waker([&] { ++kept; });
  (void)tx.send(3);
  keep.set_waker(nullptr);
  (void)tx.send(4);
  EXPECT_EQ(kept, 1);
}

// The version starts at 0 and grows by one with each send. Values sent between two borrows are
// skipped, here "a".
TEST(Watch, VersionsCountSendsAndBorrowSharesTheValue) {
  Watch<std::string> w("—");
  auto b0 = w.borrow();
  EXPECT_EQ(*b0.value, "—");
  EXPECT_EQ(b0.version, 0u);
  w.send("a");
  w.send("b");
  auto b2 = w.borrow();
  EXPECT_EQ(*b2.value, "b");
  EXPECT_EQ(b2.version, 2u);
  EXPECT_EQ(*b0.value, "—");  // an earlier borrow keeps its value
  EXPECT_EQ(w.version(), 2u);
}

// The first argument is the version the caller has already seen. Passing it closes the gap between
// looking and waiting: if the thread sends 2 before the wait starts, version 2 is already newer
// than 1 and is returned at once.
TEST(Watch, ChangedUntilWaitsForANewVersionOrTheDeadline) {
  Watch<int> w(0);
  Watch<int> reader = w;  // copies share the value
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_FALSE(reader.changed_until(0, deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // An already newer version answers at once.
  w.send(1);
  auto now = reader.changed_until(0, std::chrono::steady_clock::now());
  ASSERT_TRUE(now);
  EXPECT_EQ(*now->value, 1);

  auto t = spawn_named("watch-send", [w]() mutable { w.send(2); });
  ASSERT_TRUE(t);
  auto changed = reader.changed_until(1, far());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed->value, 2);
  EXPECT_EQ(changed->version, 2u);
}

}  // namespace
}  // namespace orvek
