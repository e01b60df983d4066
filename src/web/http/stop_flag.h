#pragma once
// A console's stop flag: one boolean with a change counter that one sender replaces and any number of
// receivers read or await. Each receiver remembers the counter it last saw, so a change made before it first
// looks is not lost.

#include <algorithm>
#include <cstdint>
#include <functional>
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
  // Called after every change and when the sender goes, outside `mutex`; each slot's own lock is held while it
  // runs, so a waker that was removed is never called afterwards.
  struct WakerSlot {
    std::mutex mutex;
    std::function<void()> wake;
  };
  std::vector<std::shared_ptr<WakerSlot>> wakers;

  void wake_all(bool alive) {
    std::unique_lock lock(mutex);
    auto woken = std::move(waiters);
    waiters.clear();
    auto called = wakers;
    lock.unlock();
    for (auto& w : woken) w(alive);
    for (auto& slot : called) {
      std::lock_guard slot_lock(slot->mutex);
      if (slot->wake) slot->wake();
    }
  }
};
}  // namespace detail

// A waker on a stop flag for a receiver polled from an event loop; dropping it unregisters the waker, waiting for
// a call in progress.
class StopWaker {
 public:
  StopWaker() = default;
  StopWaker(std::shared_ptr<detail::StopFlagState> state, std::function<void()> wake)
      : state_(std::move(state)), slot_(std::make_shared<detail::StopFlagState::WakerSlot>()) {
    slot_->wake = std::move(wake);
    std::lock_guard lock(state_->mutex);
    state_->wakers.push_back(slot_);
  }
  StopWaker(StopWaker&&) noexcept = default;
  StopWaker& operator=(StopWaker&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~StopWaker() { reset(); }

  void reset() {
    if (!slot_) return;
    {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->wakers, slot_);
    }
    {
      std::lock_guard lock(slot_->mutex);
      slot_->wake = nullptr;
    }
    slot_.reset();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::StopFlagState> state_;
  std::shared_ptr<detail::StopFlagState::WakerSlot> slot_;
};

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

  // True once the value reads true or the sender is gone; marks the value as seen.
  bool stopped() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value || state_->sender_gone;
  }

  // Calls `wake` (on the changing thread) after every later change and when the sender goes.
  StopWaker on_change(std::function<void()> wake) const { return StopWaker(state_, std::move(wake)); }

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
