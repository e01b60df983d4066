// Coroutines waiting on broadcast receivers through a ready signal: no send is missed between looking and
// waiting, and a notification given before the wait is kept for it.

#include "base/broadcast_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task.h"

namespace orvek {
namespace {

std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::start({.name = "wait", .worker_threads = 2});
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

TEST(ReadySignal, ACoroutineReceivesEverySendFromAnotherThreadThenClosed) {
  auto rt = runtime();
  constexpr int kSends = 50'000;
  Broadcast<int> tx(kSends);  // keeps them all: nothing is lost to lag, so every one must arrive
  auto rx = tx.subscribe();
  auto reader = spawn(*rt, [rx = std::move(rx)]() mutable -> Task<std::vector<int>> {
    ReadySignal ready;
    ready.watch(rx);
    std::vector<int> got;
    for (;;) {
      Task<BroadcastResult<int>> next = recv_async(rx, ready);
      BroadcastResult<int> r = co_await std::move(next);
      if (!r) {
        EXPECT_EQ(r.error().error, BroadcastError::Closed);
        co_return got;
      }
      got.push_back(**r);
    }
  });
  std::thread sender([&] {
    for (int i = 0; i < kSends; ++i) (void)tx.send(i);
    tx.close();
  });
  auto got = reader.blocking_join();
  sender.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), std::size_t(kSends));
  for (int i = 0; i < kSends; ++i) ASSERT_EQ((*got)[i], i);
}

TEST(ReadySignal, ANotificationBeforeTheWaitIsKeptAndOneFromAnotherThreadWakesIt) {
  auto rt = runtime();
  ReadySignal ready;
  ready.arm();
  ready.notify();  // before anybody waits
  EXPECT_TRUE(block_on(*rt, [ready]() mutable -> Task<void> {
    Task<void> woken = ready.wait();
    co_await std::move(woken);
  }));

  ready.arm();
  std::atomic<bool> woke{false};
  auto waiter = spawn(*rt, [ready, &woke]() mutable -> Task<void> {
    Task<void> woken = ready.wait();
    co_await std::move(woken);
    woke = true;
  });
  std::thread([ready] { ready.notify(); }).join();
  EXPECT_TRUE(waiter.blocking_join());
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace orvek
