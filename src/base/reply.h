#pragma once
// A single-use reply: one sender hands one value to one receiver, which awaits it on the task runtime or waits
// for it on a plain thread. A sender dropped without sending wakes the receiver with nothing.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async_wait.h"

namespace orvek {

template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply();

namespace detail {
template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Resume<std::optional<T>> waiter;  // the awaiting coroutine, if one waits
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Hands the value over; false (and the value is dropped) when the receiver is gone or it was sent already.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    if (state->waiter) {
      auto waiter = std::move(state->waiter);
      lock.unlock();
      waiter(std::optional<T>(std::move(value)));
      return true;
    }
    state->value.emplace(std::move(value));
    state->ready.notify_all();
    return true;
  }

  // Whether the receiver still waits for the value.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply<T>();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (auto waiter = std::move(state->waiter)) {
      lock.unlock();
      waiter(std::nullopt);
      return;
    }
    state->ready.notify_all();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplyReceiver() { close(); }

  // Awaits the value; nothing when the sender went away without sending. Only one wait per receiver.
  Task<std::optional<T>> wait();

  // The same on a thread that is no worker of the runtime (a worker waiting here could block the sender).
  std::optional<T> blocking_wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
    return std::exchange(state_->value, std::nullopt);
  }

  // The value if it is there already, without waiting.
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}

  template <class Token>
  static auto async_wait(std::shared_ptr<detail::ReplyState<T>> state, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [st = std::move(state)](auto handler) {
          auto state = st;  // the initiation object may be gone once the handler is stored
          std::unique_lock lock(state->mutex);
          if (state->value || state->sender_gone) {
            auto value = std::exchange(state->value, std::nullopt);
            lock.unlock();
            detail::resume_later(std::move(handler), std::move(value));
            return;
          }
          state->waiter = detail::make_resume<std::optional<T>>(std::move(handler));
        },
        token);
  }

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped.swap(state->value);
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
Task<std::optional<T>> ReplyReceiver<T>::wait() {
  return async_wait(state_, boost::asio::use_awaitable);
}

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace orvek
