#include "base/task.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"

namespace orvek {

std::string_view to_string(TaskFailure::Kind kind) {
  switch (kind) {
    case TaskFailure::Kind::Panicked:
      return "panicked";
    case TaskFailure::Kind::Cancelled:
      return "cancelled";
  }
  return "?";
}

std::string TaskFailure::description() const {
  switch (kind) {
    case Kind::Panicked:
      return fmt::format("タスクが panic した: {}", message);
    case Kind::Cancelled:
      return "タスクが取り消された";
  }
  return {};
}

// ---- blocking pool ----

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return true;
  }
  auto t = spawn_thread(name_, [this] { run(); });
  if (t) {
    threads_.push_back(std::move(*t));
  } else {
    // No new thread: the job waits for one that exists. With none at all it could never run.
    log::error("orvek_base::task", "ブロッキング用のスレッドを作れない: {}", t.error());
    if (threads_.empty()) {
      jobs_.pop_back();
      return false;
    }
    wake_.notify_one();
  }
  return true;
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // every job we run catches what it throws (spawn_blocking); a raw one ends as a thread panic
    job = nullptr;
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<Joinable> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();  // their replies wake the waiters with nothing
  for (auto& t : threads)
    if (auto end = t.join(); !end) log::error("orvek_base::task", "ブロッキング用のスレッドが panic した: {}", end.error());
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// ---- runtime ----

std::expected<void, std::string> TaskRuntime::Config::validate() const {
  if (worker_threads < 1 || worker_threads > 64)
    return std::unexpected(fmt::format("worker_threads は 1 から 64: {}", worker_threads));
  if (max_blocking_threads < 1 || max_blocking_threads > 1024)
    return std::unexpected(fmt::format("max_blocking_threads は 1 から 1024: {}", max_blocking_threads));
  return {};
}

TaskRuntime::TaskRuntime(const Config& config)
    : io_(static_cast<int>(config.worker_threads)),
      work_(std::in_place, io_.get_executor()),
      blocking_(config.name + "-blk", config.max_blocking_threads) {}

std::expected<std::unique_ptr<TaskRuntime>, std::string> TaskRuntime::start(const Config& config) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<TaskRuntime> rt(new TaskRuntime(config));
  for (std::size_t i = 0; i < config.worker_threads; ++i) {
    auto t = spawn_thread(fmt::format("{}-{}", config.name, i), [p = rt.get()] { p->run_worker(); });
    if (!t) return std::unexpected(t.error());  // rt's destructor stops the ones already running
    rt->workers_.push_back(std::move(*t));
  }
  return rt;
}

void TaskRuntime::run_worker() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A handler outside our coroutines threw; the worker goes on serving the others.
      log::error("orvek_base::task", "非同期ワーカーで例外: {}", panic_text(std::current_exception()));
    }
  }
}

void TaskRuntime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  io_.stop();
  for (auto& w : workers_) (void)w.join();
  workers_.clear();
  blocking_.shutdown();
}

TaskRuntime::~TaskRuntime() { shutdown(); }

// ---- timers and cancellation ----

namespace {

// One sleep: the timer lives on a strand so that the cancelling thread never touches it concurrently with the
// coroutine's start of the wait; whichever of elapse and cancel comes first resumes the coroutine.
struct Sleep {
  explicit Sleep(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)), timer(strand) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::mutex mutex;
  detail::Resume<bool> resume;
  CancellationToken::Registration registration;

  void finish(bool elapsed) {
    std::unique_lock lock(mutex);
    auto r = std::move(resume);
    resume = nullptr;
    lock.unlock();
    if (r) r(elapsed);
  }
};

template <class Token>
auto async_sleep(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration d, CancellationToken token,
                 Token&& completion) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [ex, d, token](auto handler) {
        // Once the handler is handed over, the coroutine may resume elsewhere and free this initiation object:
        // from there on only locals are used.
        const CancellationToken tok = token;
        const auto duration = d;
        auto s = std::make_shared<Sleep>(ex);
        std::unique_lock lock(s->mutex);
        s->resume = detail::make_resume<bool>(std::move(handler));
        lock.unlock();
        boost::asio::dispatch(s->strand, [s, duration] {
          s->timer.expires_after(duration);
          s->timer.async_wait([s](const boost::system::error_code& ec) { s->finish(!ec); });
        });
        auto reg = tok.on_cancel([w = std::weak_ptr<Sleep>(s)] {
          if (auto s = w.lock()) {
            s->finish(false);
            boost::asio::post(s->strand, [s] { s->timer.cancel(); });
          }
        });
        lock.lock();
        s->registration = std::move(reg);
      },
      completion);
}

}  // namespace

Task<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto ex = co_await boost::asio::this_coro::executor;
  auto wait = async_sleep(ex, duration, std::move(token), boost::asio::use_awaitable);
  co_return co_await std::move(wait);
}

}  // namespace orvek
