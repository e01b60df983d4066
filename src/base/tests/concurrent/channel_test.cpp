/*
 * Checks the queue between threads: order, capacity, deadlines, and what each side learns when the
 * other goes away. A failed send gives the value back with its error, so move-only values are used
 * to show that nothing is lost. Receivers get what is still queued before they hear that the
 * senders are gone, while senders fail as soon as the receiver is gone. Tests with a blocked
 * thread report its outcome through a second queue, read with a distant deadline.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/thread.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang fails.
SteadyTime far() { return std::chrono::steady_clock::now() + 60s; }

// Counts live instances, so a test sees what a queue released.
struct Tracked {
  // Each object made from a counter adds one to it. A move hands the counter over without changing
  // the count.
  explicit Tracked(std::shared_ptr<int> live) : live_(std::move(live)) { ++*live_; }
  Tracked(Tracked&& o) noexcept : live_(std::move(o.live_)) {}
  // Assignment would have to count off the object it replaces, so it is ruled out.
  Tracked& operator=(Tracked&&) = delete;
  // A moved-from object has no counter left and must not count down again.
  ~Tracked() {
    if (live_) --*live_;
  }
  std::shared_ptr<int> live_;
};

class BoundedCapacity : public ::testing::TestWithParam<std::size_t> {};

// The refused value is sent again after one receive and has to come out last. With capacity 4 the
// order is 0, 1, 2, 3, -7; with capacity 1 the middle loop does not run.
TEST_P(BoundedCapacity, HoldsExactlyItsCapacityAndHandsBackTheRefusedValue) {
  const std::size_t cap = GetParam();
  auto [tx, rx] = Bounded<std::unique_ptr<int>>(cap);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(int(i))));
  EXPECT_EQ(rx.size(), cap);
  EXPECT_EQ(rx.capacity(), cap);

  auto refused = tx.try_send(std::make_unique<int>(-7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, SendError::Full);
  ASSERT_NE(refused.error().value, nullptr);
  EXPECT_EQ(*refused.error().value, -7);

  // First in, first out; room again after one receive.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 0);
  EXPECT_TRUE(tx.try_send(std::move(refused.error().value)));
  for (std::size_t i = 1; i < cap; ++i) EXPECT_EQ(**rx.try_recv(), int(i));
  EXPECT_EQ(**rx.try_recv(), -7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// 37: 2.4 MS/s blocks; 19: an IQ writer queue; 2: the least any session queue has.
INSTANTIATE_TEST_SUITE_P(Capacities, BoundedCapacity, ::testing::Values(1, 2, 4, 19, 37));

// A capacity of 0 is raised to 1, since otherwise no try_send could succeed.
TEST(Bounded, ZeroCapacityHoldsOne) {
  auto [tx, rx] = Bounded<int>(0);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error().error, SendError::Full);
}

// Without a limit the blocking send also returns at once, even with 100'000 values queued and
// nobody receiving.
TEST(Unbounded, NeverFull) {
  auto [tx, rx] = Unbounded<int>();
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 100'000u);
  EXPECT_TRUE(tx.send(7));
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(*rx.try_recv(), i);
  EXPECT_EQ(*rx.try_recv(), 7);
}

// Destroying the receiver has to empty the queue although senders still exist; otherwise queued
// values would live as long as the last sender.
TEST(Bounded, DroppedReceiverFailsEverySendAtOnceAndReleasesTheQueue) {
  auto live = std::make_shared<int>(0);
  Bounded<Tracked> q(2);
  Sender<Tracked> tx = q.sender;
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  EXPECT_EQ(*live, 2);

  // A sender blocked on the full queue is woken by the receiver's end.
  Bounded<SendError> outcome(1);
  // The value sent here has its own counter, so live counts just the two queued ones. An
  // unexpected success is reported as Full, which the check below refuses. If the thread starts
  // only after the receiver is gone, the answer is Disconnected all the same.
  auto blocked = spawn_named("blocked-send", [tx, done = outcome.sender]() mutable {
    auto r = tx.send(Tracked(std::make_shared<int>(0)));
    (void)done.try_send(r ? SendError::Full : r.error().error);
  });
  ASSERT_TRUE(blocked);
  { auto gone = std::move(q.receiver); }
  EXPECT_EQ(*live, 0);
  EXPECT_EQ(outcome.receiver.recv_until(far()).value(), SendError::Disconnected);
  EXPECT_TRUE(blocked->join());

  // Goes through try_send, send_until and send: none may wait, not even the last, which has no
  // deadline.
  for (int kind = 0; kind < 3; ++kind) {
    auto value = std::make_shared<int>(0);
    Tracked t(value);
    SendResult<Tracked> r = kind == 0   ? tx.try_send(std::move(t))
                            : kind == 1 ? tx.send_until(std::move(t), far())
                                        : tx.send(std::move(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, SendError::Disconnected);
    EXPECT_EQ(r.error().value.live_, value);  // handed back, not dropped
  }
  EXPECT_FALSE(tx.receiver_alive());
}

// With a sender left, a drained queue is Empty, as more may come. After the last one is destroyed
// the queued 3 is still delivered, and then all three ways of receiving report Disconnected.
TEST(Bounded, LastSenderGoneMeansDisconnectedOnlyAfterTheDrain) {
  auto [tx, rx] = Bounded<int>(8);
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy.try_send(2));
  tx.close();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // one sender left
  ASSERT_TRUE(copy.try_send(3));
  { auto last = std::move(copy); }
  EXPECT_EQ(rx.recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_until(far()).error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

// The receiver waits without a deadline, so only the close can end its wait. The result is the
// same if the close comes before the wait begins.
TEST(Bounded, WaitingReceiverWakesWhenTheLastSenderGoes) {
  Bounded<int> q(2);
  Bounded<RecvError> outcome(1);
  auto t = spawn_named("waiting-recv", [rx = std::move(q.receiver), done = outcome.sender]() mutable {
    auto r = rx.recv();
    (void)done.try_send(r ? RecvError::Empty : r.error());
  });
  ASSERT_TRUE(t);
  q.sender.close();
  EXPECT_EQ(outcome.receiver.recv_until(far()).value(), RecvError::Disconnected);
}

// A full queue makes the send wait out its deadline and then return Timeout together with the
// value. With a deadline already past the error is Timeout too, not the Full that try_send gives.
// The upper bound is loose to allow for a busy machine.
TEST(Bounded, SendUntilGivesUpByItsDeadline) {
  auto [tx, rx] = Bounded<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 200ms;
  auto r = tx.send_until(std::make_unique<int>(2), deadline);
  const auto end = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, SendError::Timeout);
  EXPECT_EQ(*r.error().value, 2);
  EXPECT_GE(end, deadline);           // never before the deadline
  EXPECT_LT(end - start, 200ms + 10s);  // and not stuck behind it
  // A deadline already past is a single try.
  EXPECT_EQ(tx.send_until(std::make_unique<int>(3), start).error().error, SendError::Timeout);
}

TEST(Bounded, RecvUntilTimesOutOnAnEmptyQueue) {
  auto [tx, rx] = Bounded<int>(1);
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  EXPECT_EQ(rx.recv_until(deadline).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

// The single place is taken by 1, so the thread's first send has to wait until that is received,
// and its second until 2 is. Receiving 1, 2, 3 shows that waiting senders keep the order.
TEST(Bounded, BlockedSenderGoesOnWhenRoomAppears) {
  Bounded<int> q(1);
  ASSERT_TRUE(q.sender.try_send(1));
  Bounded<bool> outcome(1);
  auto t = spawn_named("room", [tx = q.sender, done = outcome.sender]() mutable {
    const bool a = tx.send(2).has_value();
    const bool b = tx.send_until(3, far()).has_value();
    (void)done.try_send(a && b);
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(q.receiver.recv_until(far()).value(), 1);
  EXPECT_EQ(q.receiver.recv_until(far()).value(), 2);
  EXPECT_EQ(q.receiver.recv_until(far()).value(), 3);
  EXPECT_TRUE(outcome.receiver.recv_until(far()).value());
}

// A default-made end belongs to no queue and answers as if the other side had gone, so callers
// need no separate check for it.
TEST(Sender, EmptySenderIsDisconnected) {
  Sender<int> none;
  EXPECT_EQ(none.try_send(1).error().error, SendError::Disconnected);
  Receiver<int> nobody;
  EXPECT_EQ(nobody.try_recv().error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace orvek
