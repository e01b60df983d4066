#pragma once
// A console's stop flag: one boolean with a change counter that one sender replaces and any number of
// receivers read or await. Each receiver remembers the counter it last saw, so a change made before it first
// looks is not lost.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async_wait.h"

namespace orvek::web {

class StopReceiver;

namespace detail {
struct StopFlagState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::vector<orvek::detail::Resume<bool>> waiters;  // resumed with false when the sender is gone

  void wake_all(bool alive) {
    std::unique_lock lock(mutex);
    auto woken = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : woken) w(alive);
  }
};
}  // namespace detail

class StopSender {
 public:
  StopSender() : state_(std::make_shared<detail::StopFlagState>()) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->wake_all(false);
  }

  // Replaces the value whether or not a receiver is left, and wakes every waiting receiver.
  void send(bool value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = value;
      ++state_->version;
    }
    state_->wake_all(true);
  }

  StopReceiver subscribe() const;

 private:
  std::shared_ptr<detail::StopFlagState> state_;
};

class StopReceiver {
 public:
  // The current value, marked as seen.
  bool borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Completes once the counter moved past the one last seen (true), or when the sender is gone (false).
  Task<bool> changed() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [st = state_, seen = seen_](auto handler) {
          auto state = st;  // the initiation object may be gone once the handler is stored
          std::unique_lock lock(state->mutex);
          if (state->version != seen || state->sender_gone) {
            const bool alive = state->version != seen;
            lock.unlock();
            orvek::detail::resume_later(std::move(handler), alive);
            return;
          }
          state->waiters.push_back(orvek::detail::make_resume<bool>(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

 private:
  friend class StopSender;
  StopReceiver(std::shared_ptr<detail::StopFlagState> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::StopFlagState> state_;
  std::uint64_t seen_;
};

inline StopReceiver StopSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return StopReceiver(state_, state_->version);
}

// Completes once the receiver reads true; reads before it waits, so an earlier stop is seen at once. A flag
// whose sender went away counts as stopped.
inline Task<void> shutdown_signal(StopReceiver rx) {
  for (;;) {
    if (rx.borrow_and_update()) co_return;
    const bool alive = co_await rx.changed();
    if (!alive) co_return;
  }
}

}  // namespace orvek::web
