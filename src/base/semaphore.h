#pragma once
// A counting semaphore for the task runtime: coroutines await a permit without blocking a worker. Waiters stand
// in ranks, a lower rank served first; within a rank first come first served, or, for a semaphore made so, each
// waiter with the same chance at every permit. A waiter may carry a deadline, past which it gets no permit. A
// permit is an object: it may travel to another thread (a blocking job) and goes back when it is destroyed, even
// after the semaphore itself is gone. Closing wakes every waiter with nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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

// Why a waiter got no permit.
enum class NoPermit : std::uint8_t { Closed, TooLate };

// Whom a free permit goes to within a rank.
enum class WaitOrder : std::uint8_t { FirstCome, AnyWaiter };

// Where a waiter stands: rank 0 first, up to kRanks - 1; no permit after `deadline`.
struct Turn {
  static constexpr std::size_t kRanks = 4;
  std::uint8_t rank = 1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

namespace detail {
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Got = std::expected<Permit, NoPermit>;
  struct Waiter {
    Resume<Got> resume;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  SemaphoreState(std::size_t permits, WaitOrder order) : available(permits), order(order) {}
  std::mutex mutex;
  std::size_t available;
  const WaitOrder order;
  bool closed = false;
  std::array<std::deque<Waiter>, Turn::kRanks> ranks;
  std::size_t waiting = 0;  // in all ranks
  std::size_t timed = 0;    // waiters with a deadline
  std::minstd_rand pick{std::random_device{}()};

  Permit make_permit() { return Permit(shared_from_this()); }
  void give_back();
  // A free permit may go to a waiter of `rank` now: none of a lower rank waits.
  bool free_for(std::size_t rank) const;
  void enqueue(std::size_t rank, Waiter w);
};
}  // namespace detail

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits, WaitOrder order = WaitOrder::FirstCome)
      : state_(std::make_shared<detail::SemaphoreState>(permits, order)) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  // Waiters left when the semaphore goes are woken with nothing, as by close().
  ~AsyncSemaphore() { close(); }

  // Awaits a permit in rank 1, or rank 0 when `ahead`; nothing once the semaphore is closed.
  Task<std::optional<Permit>> acquire(bool ahead = false);

  // Awaits a permit in `turn`'s rank: none once closed, or once its deadline has passed before a permit came
  // back (waiters past their deadline are answered as permits come back, so a permit must be out to wait).
  Task<std::expected<Permit, NoPermit>> acquire(Turn turn);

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
  // Resumes `handler` with what the waiter got, turned into the handler's own result by `convert`.
  template <class Result, class Convert, class Token>
  static auto async_acquire(std::shared_ptr<detail::SemaphoreState> state, Turn turn, Convert convert,
                            Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [st = std::move(state), turn, convert](auto handler) {
          using Got = detail::SemaphoreState::Got;
          auto state = st;  // the initiation object may be gone once the handler is stored
          auto resume = [h = std::move(handler), convert](Got got) mutable {
            detail::resume_later(std::move(h), convert(std::move(got)));
          };
          std::unique_lock lock(state->mutex);
          if (state->closed) {
            lock.unlock();
            resume(Got(std::unexpected(NoPermit::Closed)));
            return;
          }
          if (state->available > 0 && state->free_for(turn.rank)) {
            --state->available;
            lock.unlock();
            resume(Got(state->make_permit()));
            return;
          }
          state->enqueue(turn.rank, {std::move(resume), turn.deadline});
        },
        token);
  }

  std::shared_ptr<detail::SemaphoreState> state_;
};

inline Task<std::optional<Permit>> AsyncSemaphore::acquire(bool ahead) {
  return async_acquire<std::optional<Permit>>(
      state_, Turn{.rank = static_cast<std::uint8_t>(ahead ? 0 : 1), .deadline = std::nullopt},
      [](detail::SemaphoreState::Got got) {
        return got ? std::optional<Permit>(std::move(*got)) : std::optional<Permit>();
      },
      boost::asio::use_awaitable);
}

inline Task<std::expected<Permit, NoPermit>> AsyncSemaphore::acquire(Turn turn) {
  return async_acquire<std::expected<Permit, NoPermit>>(
      state_, turn, [](detail::SemaphoreState::Got got) { return got; }, boost::asio::use_awaitable);
}

}  // namespace orvek
