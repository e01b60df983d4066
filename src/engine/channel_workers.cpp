#include "engine/channel_workers.h"

#include <exception>
#include <utility>

namespace orvek::engine {

struct ChannelWorkers::Pool {
  explicit Pool(std::size_t n)
      : start(static_cast<std::ptrdiff_t>(n + 1)), done(static_cast<std::ptrdiff_t>(n + 1)), outputs(n), failures(n),
        spawn_errors(n) {}

  std::barrier<> start;  // releases a block (or the stop)
  std::barrier<> done;   // collects it
  std::atomic<bool> stop{false};
  const std::function<ChannelOutput(std::size_t)>* work = nullptr;  // set while a block runs
  std::vector<std::optional<ChannelOutput>> outputs;
  std::vector<std::optional<std::string>> failures;
  std::vector<std::optional<std::string>> spawn_errors;
  std::vector<Joinable> threads;

  void body(std::size_t i) {
    for (;;) {
      start.arrive_and_wait();
      if (stop.load(std::memory_order_relaxed)) return;
      try {
        outputs[i].emplace((*work)(i));
      } catch (...) {
        failures[i] = panic_text(std::current_exception());
      }
      done.arrive_and_wait();
    }
  }
};

ChannelWorkers::ChannelWorkers(std::size_t stack_size) : stack_size_(stack_size) {}

ChannelWorkers::~ChannelWorkers() {
  (void)collect();  // a block still out is waited for: the threads cannot be stopped halfway through it
  rebuild(0);
}

std::size_t ChannelWorkers::threads() const { return pool_ ? pool_->threads.size() : 0; }

void ChannelWorkers::rebuild(std::size_t n) {
  if (pool_) {
    pool_->stop.store(true, std::memory_order_relaxed);
    pool_->start.arrive_and_wait();  // the barrier orders the flag before every thread looks at it
    for (Joinable& t : pool_->threads) (void)t.join();
    pool_.reset();
  }
  if (n == 0) return;
  pool_ = std::make_unique<Pool>(n);
  Pool& p = *pool_;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = spawn_thread({}, [&p, i] { p.body(i); }, stack_size_);
    if (t) {
      p.threads.push_back(std::move(*t));
      continue;
    }
    p.spawn_errors[i] = std::move(t.error());
    // A thread that never started takes no part in either barrier.
    p.start.arrive_and_drop();
    p.done.arrive_and_drop();
  }
}

std::vector<WorkerResult> ChannelWorkers::run(std::size_t n, const std::function<ChannelOutput(std::size_t)>& work) {
  begin(n, work);
  return collect();
}

void ChannelWorkers::prepare(std::size_t n) {
  if (n != 0 && (!pool_ || pool_->outputs.size() != n)) rebuild(n);
}

bool ChannelWorkers::started(std::size_t i) const {
  return pool_ && i < pool_->spawn_errors.size() && !pool_->spawn_errors[i];
}

void ChannelWorkers::begin(std::size_t n, const std::function<ChannelOutput(std::size_t)>& work) {
  running_ = n;
  if (n == 0) return;
  prepare(n);
  pool_->work = &work;
  pool_->start.arrive_and_wait();
}

std::vector<WorkerResult> ChannelWorkers::collect() {
  std::vector<WorkerResult> results;
  const std::size_t n = std::exchange(running_, 0);
  if (n == 0) return results;
  Pool& p = *pool_;
  p.done.arrive_and_wait();
  p.work = nullptr;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p.spawn_errors[i]) results.emplace_back(std::in_place_index<1>, *p.spawn_errors[i]);
    else if (p.failures[i]) results.emplace_back(std::in_place_index<1>, std::move(*std::exchange(p.failures[i], std::nullopt)));
    else results.emplace_back(std::in_place_index<0>, std::move(*std::exchange(p.outputs[i], std::nullopt)));
  }
  return results;
}

}  // namespace orvek::engine
