#pragma once
// The decode thread's workers: one thread per monitored channel, each block released to all of them at once and
// collected when the last is done. Starting a fresh thread per channel and block cost about 15 % of a core at 40
// channels on 2,048,000 S/s (thread creation, stacks mapped and unmapped), the hand-out through two barriers about
// 1 %; so the threads stay from block to block and are made again only when the number of channels changes.
//
// Per block and channel the result is the work's output or a failure text: what the work threw, or why the
// channel's thread could not be started (then every block reports it, until the channel set changes).

#include <atomic>
#include <barrier>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "engine/channel_loop.h"

namespace orvek::engine {

using WorkerResult = std::variant<ChannelOutput, std::string>;

class ChannelWorkers {
 public:
  // `stack_size` 0 takes the platform's default.
  explicit ChannelWorkers(std::size_t stack_size = 0);
  ~ChannelWorkers();
  ChannelWorkers(const ChannelWorkers&) = delete;
  ChannelWorkers& operator=(const ChannelWorkers&) = delete;

  // Runs work(i) for every i below n, each on its own thread, all at once, and returns when all are done, the
  // results in index order. `work` is called from several threads at once.
  std::vector<WorkerResult> run(std::size_t n, const std::function<ChannelOutput(std::size_t)>& work);

  // run in two halves, so that the calling thread can do other work while the workers run: begin releases them
  // and returns at once; collect waits for them and returns the results. Every begin is followed by one collect,
  // and `work` must live until then.
  void begin(std::size_t n, const std::function<ChannelOutput(std::size_t)>& work);
  std::vector<WorkerResult> collect();

  // Threads now running (those that could be started).
  std::size_t threads() const;

  // Makes the threads for n indices now (begin and run make them when the number changes); whether index i's
  // thread could be started.
  void prepare(std::size_t n);
  bool started(std::size_t i) const;

 private:
  struct Pool;
  void rebuild(std::size_t n);

  std::size_t stack_size_;
  std::unique_ptr<Pool> pool_;
  std::size_t running_ = 0;  // the workers of a begin not yet collected
};

}  // namespace orvek::engine
