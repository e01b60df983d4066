#pragma once
// The task runtime: a few worker threads running one Asio io_context for coroutines, and a blocking pool for
// work that may block (engine calls, device access, file reads, password hashing), which must never run on a
// worker. Coroutines await blocking jobs, timers, replies, permits and cancellation without holding a thread.
//
//   auto rt = TaskRuntime::start({});
//   JoinHandle<int> h = spawn(**rt, [&]() -> Task<int> {
//     Outcome<int> r = co_await spawn_blocking((*rt)->blocking(), [] { return slow(); }).join();
//     co_return r ? *r : -1;
//   });

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async_wait.h"
#include "base/cancel.h"
#include "base/reply.h"
#include "base/thread.h"

namespace orvek {

// Why a task or a blocking job gave no value.
struct TaskFailure {
  enum class Kind : std::uint8_t { Panicked, Cancelled };
  Kind kind;
  std::string message;  // what the job threw; empty for Cancelled

  // The runtime's description of the failure, as callers pass it on.
  std::string description() const;
  bool operator==(const TaskFailure&) const = default;
};
std::string_view to_string(TaskFailure::Kind kind);

template <class T>
using Outcome = std::expected<T, TaskFailure>;

// The result of a spawned task or blocking job. Dropping the handle lets the work run on unobserved.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(ReplyReceiver<Outcome<T>> rx) : rx_(std::move(rx)) {}

  // Work that ended without a result (dropped at shut-down) counts as cancelled. The receiver moves into the
  // returned task, so a join taken from a temporary handle and awaited later stays valid.
  Task<Outcome<T>> join() { return join_receiver(std::move(rx_)); }
  // The same from a thread that is no worker of the runtime.
  Outcome<T> blocking_join() {
    auto r = rx_.blocking_wait();
    if (!r) return std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, {}});
    return std::move(*r);
  }

 private:
  static Task<Outcome<T>> join_receiver(ReplyReceiver<Outcome<T>> rx) {
    auto r = co_await rx.wait();
    if (!r) co_return std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, {}});
    co_return std::move(*r);
  }

  ReplyReceiver<Outcome<T>> rx_;
};

// Threads for blocking jobs, started as jobs arrive (a job never waits while fewer than `max_threads` run) and
// kept for later jobs. Jobs beyond that wait in arrival order.
class BlockingPool {
 public:
  BlockingPool(std::string name, std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { shutdown(); }

  // Queues a job; false once the pool is shut down (the job is dropped).
  [[nodiscard]] bool submit(std::move_only_function<void()> job);

  // Refuses new jobs, drops the queued ones, waits for the running ones.
  void shutdown();

  std::size_t threads() const;

 private:
  void run();

  const std::string name_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Joinable> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  struct Config {
    std::string name = "task";           // worker threads are named "{name}-{i}", blocking ones "{name}-blk"
    std::size_t worker_threads = 2;      // 1 to 64
    std::size_t max_blocking_threads = 64;  // 1 to 1024
    std::expected<void, std::string> validate() const;
  };

  static std::expected<std::unique_ptr<TaskRuntime>, std::string> start(const Config& config);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Shuts down as shutdown() does.
  ~TaskRuntime();

  using Executor = boost::asio::io_context::executor_type;
  Executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }

  // Stops the workers (suspended coroutines stay suspended), then the blocking pool; coroutines still suspended
  // are destroyed with the runtime. Call it from no worker or blocking thread.
  void shutdown();

 private:
  explicit TaskRuntime(const Config& config);
  void run_worker();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  BlockingPool blocking_;
  std::vector<Joinable> workers_;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

namespace detail {
template <class T>
Task<void> run_to_reply(Task<T> task, ReplySender<Outcome<T>> tx) {
  try {
    // No temporaries around a co_await: GCC 12 may destroy them twice.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      tx.send(Outcome<T>());
    } else {
      T value = co_await std::move(task);
      tx.send(Outcome<T>(std::move(value)));
    }
  } catch (...) {
    tx.send(std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, panic_text(std::current_exception())}));
  }
}
template <class F>
auto run_fn_to_reply(F f, ReplySender<Outcome<typename std::invoke_result_t<F&>::value_type>> tx) -> Task<void> {
  // `f` lives in this frame: a capturing lambda called in place would be gone before its coroutine ends.
  Task<void> run = run_to_reply(f(), std::move(tx));
  co_await std::move(run);
}
}  // namespace detail

// Starts a coroutine on the runtime's workers at once; what it throws becomes a Panicked outcome.
template <class T>
JoinHandle<T> spawn(TaskRuntime::Executor ex, Task<T> task) {
  auto [tx, rx] = make_reply<Outcome<T>>();
  boost::asio::co_spawn(ex, detail::run_to_reply(std::move(task), std::move(tx)), boost::asio::detached);
  return JoinHandle<T>(std::move(rx));
}
template <class T>
JoinHandle<T> spawn(TaskRuntime& rt, Task<T> task) {
  return spawn(rt.executor(), std::move(task));
}

// The same for a callable that makes the coroutine (a capturing lambda): the callable is kept alive until the
// coroutine ends. Prefer this over calling a capturing lambda in place.
template <class F>
  requires std::invocable<F&>
auto spawn(TaskRuntime& rt, F f) -> JoinHandle<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto [tx, rx] = make_reply<Outcome<T>>();
  boost::asio::co_spawn(rt.executor(), detail::run_fn_to_reply(std::move(f), std::move(tx)), boost::asio::detached);
  return JoinHandle<T>(std::move(rx));
}

// Runs job() on the blocking pool, started at once; what it throws becomes a Panicked outcome. The job owns what
// it captured and runs to its end even when nobody awaits it any more.
template <class F>
auto spawn_blocking(BlockingPool& pool, F job) -> JoinHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = make_reply<Outcome<R>>();
  (void)pool.submit([tx = std::move(tx), job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        tx.send(Outcome<R>());
      } else {
        tx.send(Outcome<R>(job()));
      }
    } catch (...) {
      tx.send(std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, panic_text(std::current_exception())}));
    }
  });
  // A refused job drops its sender, so the handle reads Cancelled.
  return JoinHandle<R>(std::move(rx));
}

// Runs a coroutine to its end from a thread that is no worker (tools, tests, the desktop's main thread).
template <class T>
Outcome<T> block_on(TaskRuntime& rt, Task<T> task) {
  return spawn(rt, std::move(task)).blocking_join();
}
template <class F>
  requires std::invocable<F&>
auto block_on(TaskRuntime& rt, F f) {
  return spawn(rt, std::move(f)).blocking_join();
}

// Waits `duration` on the calling coroutine's executor: true when it elapsed, false when `token` was cancelled
// first (also when it already was).
Task<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token = {});

}  // namespace orvek
