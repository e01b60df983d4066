// The task runtime with its real threads: coroutines on the workers, jobs on the blocking pool, sleeps that
// elapse or are cancelled, and permits that travel with blocking jobs. Waits are on replies and latches only.
#include "base/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/thread.h"
#include "base/semaphore.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TaskRuntime> runtime(std::size_t workers = 2, std::size_t blocking = 8) {
  TaskRuntime::Config cfg;
  cfg.name = "rt";
  cfg.worker_threads = workers;
  cfg.max_blocking_threads = blocking;
  auto rt = TaskRuntime::start(cfg);
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

TEST(TaskRuntime, SpawnedCoroutineGivesItsValueOrWhatItThrew) {
  auto rt = runtime();
  auto ok = block_on(*rt, []() -> Task<std::string> { co_return platform::current_thread_name(); }());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok == "rt-0" || *ok == "rt-1") << *ok;

  auto bad = block_on(*rt, []() -> Task<int> {
    throw std::runtime_error("broken");
    co_return 1;
  }());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (TaskFailure{TaskFailure::Kind::Panicked, "broken"}));
  EXPECT_TRUE(block_on(*rt, []() -> Task<void> { co_return; }()));
}

TEST(TaskRuntime, BlockingJobsRunOffTheWorkersAndReportThrows) {
  auto rt = runtime();
  auto r = block_on(*rt, [&]() -> Task<std::string> {
    auto name_job = spawn_blocking(rt->blocking(), [] { return platform::current_thread_name(); });
    auto thrown_job = spawn_blocking(rt->blocking(), []() -> int { throw std::logic_error("job"); });
    auto nothing_job = spawn_blocking(rt->blocking(), [] {});
    auto name = co_await name_job.join();
    auto thrown = co_await thrown_job.join();
    auto nothing = co_await nothing_job.join();
    co_return fmt::format("{}|{}|{}", name.value_or("?"), thrown ? std::string("value") : thrown.error().description(),
                          nothing.has_value());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "rt-blk|タスクが panic した: job|true");
}

// A join taken from a handle that is gone by the time it is awaited still gives the job's value.
TEST(TaskRuntime, JoinOfATemporaryHandleAwaitedLaterGivesTheValue) {
  auto rt = runtime();
  auto r = block_on(*rt, [&]() -> Task<int> {
    Task<Outcome<int>> joined = spawn_blocking(rt->blocking(), [] { return 42; }).join();
    std::vector<int> scribble(64, -1);  // reuses the stack the temporary handle stood on
    auto v = co_await std::move(joined);
    co_return v.value_or(scribble.front());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST(TaskRuntime, PoolStartsAThreadForEveryJobUpToItsLimit) {
  // Eight jobs that each wait for all eight: only a pool that runs them all at once lets them finish.
  auto rt = runtime(1, 8);
  std::latch all(8);
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(spawn_blocking(rt->blocking(), [&] { all.arrive_and_wait(); }));
  for (auto& j : jobs) EXPECT_TRUE(j.blocking_join());
  EXPECT_EQ(rt->blocking().threads(), 8u);
}

TEST(TaskRuntime, JobsBeyondTheLimitWaitInArrivalOrder) {
  auto rt = runtime(1, 1);
  std::vector<int> order;  // touched by the one blocking thread only
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(spawn_blocking(rt->blocking(), [&order, i] { order.push_back(i); }));
  for (auto& j : jobs) EXPECT_TRUE(j.blocking_join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rt->blocking().threads(), 1u);
}

TEST(TaskRuntime, QueuedJobsAreDroppedAtShutdownAndLaterOnesRefused) {
  auto rt = runtime(1, 1);
  auto [gate_tx, gate_rx] = make_reply<int>();
  std::latch started(1);
  auto running = spawn_blocking(rt->blocking(), [&, rx = std::move(gate_rx)]() mutable {
    started.count_down();
    return rx.blocking_wait().value_or(-1);
  });
  started.wait();
  auto queued = spawn_blocking(rt->blocking(), [] { return 2; });
  std::thread stopper([&] { rt->shutdown(); });
  auto q = queued.blocking_join();  // dropped by the shutdown before it waits for the running job
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, TaskFailure::Kind::Cancelled);
  gate_tx.send(1);
  stopper.join();
  EXPECT_EQ(running.blocking_join(), 1);
  auto late = spawn_blocking(rt->blocking(), [] { return 3; }).blocking_join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, TaskFailure::Kind::Cancelled);
}

TEST(TaskRuntime, SleepElapsesOrEndsEarlyOnCancel) {
  auto rt = runtime();
  EXPECT_EQ(block_on(*rt, sleep_for(1ms)), true);
  EXPECT_EQ(block_on(*rt, sleep_for(0ms)), true);

  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(block_on(*rt, sleep_for(1h, cancelled)), false);

  CancellationToken token;
  std::latch asleep(1);
  auto h = spawn(*rt, [&]() -> Task<bool> {
    asleep.count_down();
    Task<bool> wait = sleep_for(1h, token);
    co_return co_await std::move(wait);
  });
  asleep.wait();
  token.cancel();  // before or after the timer started: either way the hour is not waited
  EXPECT_EQ(h.blocking_join(), false);
}

TEST(TaskRuntime, ShutdownDestroysCoroutinesThatStillWait) {
  auto rt = runtime();
  std::latch asleep(1);
  auto h = spawn(*rt, [&]() -> Task<bool> {
    asleep.count_down();
    Task<bool> wait = sleep_for(1h);
    co_return co_await std::move(wait);
  });
  asleep.wait();
  rt->shutdown();
  rt.reset();
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskFailure::Kind::Cancelled);
}

TEST(TaskRuntime, PermitsTravelWithBlockingJobsAndBoundThem) {
  // 40 coroutines on 4 workers each take one of 2 permits and hand it to a blocking job; never more than two
  // jobs run at once, and every permit comes back when its job ends, also when the awaiting side left.
  auto rt = runtime(4, 16);
  AsyncSemaphore sem(2);
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < 40; ++i)
    tasks.push_back(spawn(*rt, [&, i]() -> Task<bool> {
      auto permit = co_await sem.acquire();
      if (!permit) co_return false;
      auto job = spawn_blocking(rt->blocking(), [&, p = std::move(*permit)] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
        ++finished;
      });
      if (i % 2 == 0) co_return true;  // leaves without awaiting: the job still returns the permit
      co_return (co_await job.join()).has_value();
    }));
  for (auto& t : tasks) EXPECT_EQ(t.blocking_join(), true);
  // Every permit is back once the last job dropped it; wait for that through the semaphore itself.
  auto both = block_on(*rt, [&]() -> Task<int> {
    auto a = co_await sem.acquire();
    auto b = co_await sem.acquire();
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(finished.load(), 40);
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(TaskRuntime, RepliesCrossThreadsInBothDirections) {
  auto rt = runtime(3, 4);
  constexpr int kN = 200;
  std::vector<JoinHandle<int>> waits;
  std::vector<ReplySender<int>> senders;
  for (int i = 0; i < kN; ++i) {
    auto [tx, rx] = make_reply<int>();
    senders.push_back(std::move(tx));
    waits.push_back(spawn(*rt, [](ReplyReceiver<int> r) -> Task<int> {
      co_return (co_await r.wait()).value_or(-1);
    }(std::move(rx))));
  }
  std::thread feeder([&] {
    for (int i = 0; i < kN; ++i)
      if (i % 7 != 0) senders[i].send(i);  // the rest go unsent and wake their waiter with nothing
    senders.clear();
  });
  for (int i = 0; i < kN; ++i) EXPECT_EQ(waits[i].blocking_join(), i % 7 == 0 ? -1 : i);
  feeder.join();
}

}  // namespace
}  // namespace orvek
