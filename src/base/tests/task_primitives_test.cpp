// Replies, permits and cancellation stepped by hand on one io_context: every state in between is looked at
// without a thread or a clock.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/reply.h"
#include "base/semaphore.h"
#include "base/task.h"

namespace orvek {
namespace {

namespace asio = boost::asio;

// Drives coroutines on the test's own thread: they advance only inside start() and step(), so a
// test can look at the state between two steps.
class Stepped : public ::testing::Test {
 protected:
  template <class F>
  void start(F f) {
    // The callable is handed over whole and kept alive by co_spawn, so values captured by copy,
    // such as i, stay valid after a suspension. What is captured by reference must outlive the
    // coroutine.
    asio::co_spawn(io, std::move(f), asio::detached);
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until it is restarted.
    io.restart();
    io.poll();
  }
  void step() {
    io.restart();
    io.poll();
  }
  asio::io_context io;
};

// ---- reply ----

TEST_F(Stepped, ReplySentBeforeTheWaitIsThereAtOnce) {
  auto [tx, rx] = make_reply<std::string>();
  EXPECT_TRUE(tx.send("early"));
  std::optional<std::string> got;
  // No step() follows: the value is already there, so the coroutine finishes within start().
  start([&, r = std::move(rx)]() mutable -> Task<void> { got = co_await r.wait(); });
  EXPECT_EQ(got, "early");
}

TEST_F(Stepped, ReplyWakesTheWaitingCoroutineOnItsExecutor) {
  auto [tx, rx] = make_reply<int>();
  // The outer optional tells whether the coroutine has resumed, the inner one whether a value
  // came.
  std::optional<std::optional<int>> got;
  start([&, r = std::move(rx)]() mutable -> Task<void> { got = co_await r.wait(); });
  EXPECT_FALSE(got);
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(got) << "resumed on the sender's stack";
  step();
  EXPECT_EQ(got, std::optional<int>(7));
}

TEST_F(Stepped, ReplyWhoseSenderGoesUnsentGivesNothing) {
  std::optional<std::optional<int>> got;
  {
    // The sender lives only in this block; its destruction is what ends the wait, and the
    // coroutine sees it at the next step.
    auto [tx, rx] = make_reply<int>();
    start([&, r = std::move(rx)]() mutable -> Task<void> { got = co_await r.wait(); });
    EXPECT_FALSE(got);
  }
  step();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Reply, SendIsSingleUseAndRefusedWithoutReceiver) {
  auto [tx, rx] = make_reply<int>();
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  // The refused second send leaves the first value in place.
  EXPECT_EQ(rx.blocking_wait(), 1);

  auto [tx2, rx2] = make_reply<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.receiver_alive());
  EXPECT_FALSE(tx2.send(3));
}

TEST(Reply, BlockingWaitSeesADroppedSender) {
  auto [tx, rx] = make_reply<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.blocking_wait(), std::nullopt);
  auto [tx2, rx2] = make_reply<int>();
  // Empty here means not sent yet, while the sender is still alive; the same call gives 5 once it
  // has been sent.
  EXPECT_EQ(rx2.try_take(), std::nullopt);
  EXPECT_TRUE(tx2.send(5));
  EXPECT_EQ(rx2.try_take(), 5);
}

// ---- semaphore ----

TEST_F(Stepped, ThirdAcquirerWaitsUntilAPermitComesBack) {
  AsyncSemaphore sem(2);
  std::vector<std::optional<Permit>> held(3);
  std::vector<bool> done(3, false);
  for (int i = 0; i < 3; ++i)
    start([&, i]() -> Task<void> {
      held[i] = co_await sem.acquire();
      done[i] = true;
    });
  step();
  EXPECT_TRUE(done[0]);
  EXPECT_TRUE(done[1]);
  EXPECT_FALSE(done[2]);
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_EQ(sem.waiting(), 1u);

  held[0].reset();  // goes straight to the waiter
  // Still 0 although the waiter has not run yet: the permit is already its own, so nobody can take
  // it in between.
  EXPECT_EQ(sem.available(), 0u);
  step();
  EXPECT_TRUE(done[2]);
  ASSERT_TRUE(held[2]);
  held[1].reset();
  held[2].reset();
  EXPECT_EQ(sem.available(), 2u);
}

TEST_F(Stepped, WaitersAreServedInArrivalOrderAndNewcomersDoNotOvertake) {
  AsyncSemaphore sem(1);
  // Takes the only permit so that the three coroutines below queue up in the order 0, 1, 2.
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::vector<std::optional<Permit>> held(3);
  for (int i = 0; i < 3; ++i)
    start([&, i]() -> Task<void> {
      held[i] = co_await sem.acquire();
      order.push_back(i);
    });
  first.reset();
  EXPECT_FALSE(sem.try_acquire()) << "the permit belongs to the first waiter";
  step();
  for (int i = 0; i < 3; ++i) {
    // Each release hands the permit to the next waiter, and the step lets that one note its
    // number; the last release leaves the permit free.
    held[i].reset();
    step();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(Stepped, WaitersThatGoAheadAreServedBeforeTheOthersInTheirOwnOrder) {
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::vector<std::optional<Permit>> held(4);
  const bool ahead[] = {false, true, false, true};
  for (int i = 0; i < 4; ++i)
    start([&, i]() -> Task<void> {
      held[i] = co_await sem.acquire(ahead[i]);
      order.push_back(i);
    });
  EXPECT_EQ(sem.waiting(), 4u);
  first.reset();
  step();
  // Must follow the expected order of service: resetting an entry that holds no permit yet
  // releases nothing, and the queue would stand still.
  for (int i : {1, 3, 0, 2}) {
    held[i].reset();
    step();
  }
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
  EXPECT_EQ(sem.available(), 1u);
  // A free permit with nobody waiting goes to whoever asks, ahead or not.
  start([&]() -> Task<void> { held[0] = co_await sem.acquire(true); });
  step();
  EXPECT_TRUE(held[0]);
}

// A waiter past its deadline gets no permit: it is answered as a permit comes back, which goes on to the next.
TEST_F(Stepped, AWaiterPastItsDeadlineIsToldSoAndThePermitGoesOn) {
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  const auto now = std::chrono::steady_clock::now();
  // The outer optional is empty until the waiter has been answered; the expected then holds a
  // permit or the reason for none.
  std::vector<std::optional<std::expected<Permit, NoPermit>>> got(3);
  const std::optional<std::chrono::steady_clock::time_point> deadlines[] = {now - std::chrono::seconds(1),
                                                                             now + std::chrono::hours(1), std::nullopt};
  for (int i = 0; i < 3; ++i)
    start([&, i]() -> Task<void> { got[i] = co_await sem.acquire(Turn{.rank = 1, .deadline = deadlines[i]}); });
  // The first waiter's deadline passed before it asked, yet it is still queued: it is not answered
  // until a permit comes back.
  EXPECT_EQ(sem.waiting(), 3u);
  // One release answers two waiters: 0 is told it is too late, and the same permit goes on to 1,
  // while 2 keeps waiting.
  first.reset();
  step();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(*got[0], std::unexpected(NoPermit::TooLate));
  EXPECT_TRUE(got[1]->has_value()) << "the next one, still in time";
  EXPECT_FALSE(got[2]);
  got[1].reset();
  step();
  ASSERT_TRUE(got[2]);
  EXPECT_TRUE(got[2]->has_value()) << "without a deadline it waits as long as it takes";
  got[2].reset();
  EXPECT_EQ(sem.available(), 1u);
}

// Ranks go in order, whatever the arrival; within a rank a semaphore made so gives each waiter the same chance.
TEST_F(Stepped, RanksGoInOrderAndAnyWaiterOfARankMayComeFirst) {
  std::vector<int> firsts(3, 0);
  for (int trial = 0; trial < 300; ++trial) {
    AsyncSemaphore sem(1, WaitOrder::AnyWaiter);
    auto held = sem.try_acquire();
    std::vector<int> order;
    std::vector<std::optional<std::expected<Permit, NoPermit>>> got(5);
    const std::uint8_t ranks[] = {2, 1, 1, 1, 0};
    for (int i = 0; i < 5; ++i)
      start([&, i]() -> Task<void> {
        got[i] = co_await sem.acquire(Turn{.rank = ranks[i], .deadline = std::nullopt});
        order.push_back(i);
      });
    held.reset();
    step();
    for (int k = 0; k < 5; ++k) {
      // The last number noted is the current holder, whichever waiter was chosen, so this passes
      // the permit on through all five.
      got[order.back()].reset();
      step();
    }
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), 4) << "rank 0 first";
    EXPECT_EQ(order.back(), 0) << "rank 2 last";
    // Waiters 1 to 3 share rank 1 and follow waiter 4, so order[1] is one of them and minus 1
    // gives its slot.
    ++firsts[order[1] - 1];
  }
  // An even choice gives about 100 of 300 each with a spread near 8, so falling to 50 by chance is
  // very unlikely; serving by arrival would give 300, 0 and 0.
  for (int i = 0; i < 3; ++i) EXPECT_GT(firsts[i], 50) << "waiter " << i + 1 << " of rank 1 came first that often";
}

TEST_F(Stepped, CloseWakesWaitersWithNothingAndRefusesLaterAcquires) {
  AsyncSemaphore sem(1);
  // Holds the only permit, so the first acquire below has to wait and is ended by close() alone.
  auto p = sem.try_acquire();
  std::vector<std::optional<std::optional<Permit>>> got(2);
  start([&]() -> Task<void> { got[0] = co_await sem.acquire(); });
  sem.close();
  step();
  ASSERT_TRUE(got[0]);
  EXPECT_FALSE(*got[0]);
  start([&]() -> Task<void> { got[1] = co_await sem.acquire(); });
  // No step() in between: on a closed semaphore the acquire is answered at once.
  ASSERT_TRUE(got[1]);
  EXPECT_FALSE(*got[1]);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_TRUE(sem.is_closed());
}

TEST(Semaphore, PermitMayOutliveItsSemaphore) {
  std::optional<Permit> p;
  {
    AsyncSemaphore sem(1);
    p = sem.try_acquire();
    ASSERT_TRUE(p);
  }
  p.reset();  // gives back to a closed state nobody sees; must not crash or leak
}

// ---- cancellation ----

TEST(Cancellation, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  CancellationToken copy = token;
  int kept = 0, dropped = 0;
  // The registration must be kept: dropping it takes the callback back, as the next line shows.
  auto reg = token.on_cancel([&] { ++kept; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  EXPECT_FALSE(copy.is_cancelled());
  copy.cancel();
  // A second cancel changes nothing, so kept stays at 1. Copies share one state: cancelling the
  // copy cancels token too.
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs at once";
  EXPECT_FALSE(CancellationToken().is_cancelled());
  EXPECT_NE(token, CancellationToken());
}

// ---- failures ----

TEST(TaskFailure, DescriptionsNameTheKindAndWhatWasThrown) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TaskFailure{TaskFailure::Kind::Panicked, "boom"}).description(), "タスクが panic した: boom");
  EXPECT_EQ((TaskFailure{TaskFailure::Kind::Cancelled, {}}).description(), "タスクが取り消された");
}

TEST(TaskRuntimeConfig, RefusesCountsOutOfRange) {
  struct Case {
    std::size_t workers, blocking;
    bool ok;
  };
  // Both ends of each range pass, 1 to 64 workers and 1 to 1024 blocking threads, and the values
  // just outside are refused.
  for (auto c : {Case{1, 1, true}, Case{64, 1024, true}, Case{0, 8, false}, Case{65, 8, false}, Case{2, 0, false},
                 Case{2, 1025, false}}) {
    TaskRuntime::Config cfg;
    cfg.worker_threads = c.workers;
    cfg.max_blocking_threads = c.blocking;
    EXPECT_EQ(cfg.validate().has_value(), c.ok) << c.workers << " " << c.blocking;
  }
  TaskRuntime::Config bad;
  bad.worker_threads = 0;
  // An out-of-range count comes back as an error naming the field, its range and the value given.
  auto rt = TaskRuntime::start(bad);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), "worker_threads は 1 から 64: 0");
}

}  // namespace
}  // namespace orvek
