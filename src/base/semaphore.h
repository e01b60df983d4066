#pragma once
// A counting semaphore for the task runtime: coroutines await a permit, first come first served, without
// blocking a worker; a waiter may ask to go before the ordinary ones (still first come first served among such). A permit is an object: it may travel to another thread (a blocking job) and goes back when
// it is destroyed, even after the semaphore itself is gone. Closing wakes every waiter with nothing.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async_wait.h"

namespace orvek {

class AsyncSemaphore;

namespace detail {
struct SemaphoreState;
}

class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

 private:
  friend struct detail::SemaphoreState;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}
  std::mutex mutex;
  std::size_t available;
  bool closed = false;
  std::deque<Resume<std::optional<Permit>>> ahead;  // served before `waiters`
  std::deque<Resume<std::optional<Permit>>> waiters;

  Permit make_permit() { return Permit(shared_from_this()); }
  void give_back();
};
}  // namespace detail

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  // Waiters left when the semaphore goes are woken with nothing, as by close().
  ~AsyncSemaphore() { close(); }

  // Awaits a permit; nothing once the semaphore is closed. Waiters are served in the order they came, those that
  // asked to go `ahead` before all others.
  Task<std::optional<Permit>> acquire(bool ahead = false);

  // A permit if one is free now and nobody waits before us.
  std::optional<Permit> try_acquire();

  // Refuses every waiter and every later acquire; permits out there still come back harmlessly.
  void close();

  bool is_closed() const;
  // Free permits (a snapshot).
  std::size_t available() const;
  // Coroutines waiting for a permit (a snapshot).
  std::size_t waiting() const;

 private:
  template <class Token>
  static auto async_acquire(std::shared_ptr<detail::SemaphoreState> state, bool ahead, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<Permit>)>(
        [st = std::move(state), ahead](auto handler) {
          auto state = st;  // the initiation object may be gone once the handler is stored
          std::unique_lock lock(state->mutex);
          if (state->closed) {
            lock.unlock();
            detail::resume_later(std::move(handler), std::optional<Permit>());
            return;
          }
          if (state->available > 0 && state->ahead.empty() && (ahead || state->waiters.empty())) {
            --state->available;
            lock.unlock();
            detail::resume_later(std::move(handler), std::optional<Permit>(state->make_permit()));
            return;
          }
          (ahead ? state->ahead : state->waiters)
              .push_back(detail::make_resume<std::optional<Permit>>(std::move(handler)));
        },
        token);
  }

  std::shared_ptr<detail::SemaphoreState> state_;
};

inline Task<std::optional<Permit>> AsyncSemaphore::acquire(bool ahead) {
  return async_acquire(state_, ahead, boost::asio::use_awaitable);
}

}  // namespace orvek
