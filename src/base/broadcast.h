#pragma once
// One-to-many event channel with a fixed ring of the last `capacity` events, shared as `shared_ptr<const T>`.
//
// - Sending never blocks and never waits for a receiver; with no receiver it fails and the event is dropped.
// - A receiver made by `subscribe()` sees the events sent after that moment, in send order.
// - A receiver more than `capacity` events behind learns with Lagged how many it lost, then resumes at the oldest
//   event still kept.
// - When the last sender is gone a receiver gets what is left for it, then Closed.
// - A receiver may carry a waker, called after every send and when the channel closes, outside the channel's
//   lock (for receivers that are polled from an event loop instead of waiting in a thread).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace orvek {

enum class BroadcastError : std::uint8_t { Lagged, Empty, Timeout, Closed };

struct BroadcastFailure {
  BroadcastError error;
  std::uint64_t missed = 0;  // Lagged: events lost since the previous receive
};

template <class T>
using BroadcastResult = std::expected<std::shared_ptr<const T>, BroadcastFailure>;

namespace detail {

struct WakerSlot {
  std::mutex mutex;  // held while the waker runs, so a dropped receiver's waker is never called afterwards
  std::function<void()> wake;
};
using WakerList = std::vector<std::shared_ptr<WakerSlot>>;

inline void call_wakers(const std::shared_ptr<const WakerList>& wakers) {
  if (!wakers) return;
  for (const auto& slot : *wakers) {
    std::lock_guard lock(slot->mutex);
    if (slot->wake) slot->wake();
  }
}

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::vector<std::shared_ptr<const T>> ring;  // event at position p lives in ring[p % size]
  std::uint64_t tail = 0;                      // position of the next event
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::uint32_t waiting = 0;
  std::shared_ptr<const WakerList> wakers;  // copied on change, so a send copies one pointer
};

}  // namespace detail

template <class T>
class Broadcast {
 public:
  class Receiver;

  // A channel keeping the last `capacity` events (a capacity of 0 is taken as 1); this object is its first sender.
  explicit Broadcast(std::size_t capacity)
      : core_(std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity)) {}
  Broadcast(const Broadcast& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Broadcast() { close(); }

  // Gives up this sender; the last one to go closes the channel.
  void close() {
    if (!core_) return;
    bool last = false;
    std::shared_ptr<const detail::WakerList> wakers;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
      if (last) wakers = core_->wakers;
    }
    if (last) {
      core_->readable.notify_all();
      detail::call_wakers(wakers);
    }
    core_.reset();
  }

  // False when no receiver exists (the event is dropped).
  bool send(std::shared_ptr<const T> event) {
    if (!core_) return false;
    auto& c = *core_;
    std::shared_ptr<const T> overwritten;  // released outside the lock
    std::shared_ptr<const detail::WakerList> wakers;
    bool wake = false;
    {
      std::lock_guard lock(c.mutex);
      if (c.receivers == 0) return false;
      auto& slot = c.ring[c.tail % c.ring.size()];
      overwritten = std::move(slot);
      slot = std::move(event);
      ++c.tail;
      wake = c.waiting > 0;
      wakers = c.wakers;
    }
    if (wake) c.readable.notify_all();
    detail::call_wakers(wakers);
    return true;
  }
  bool send(T event) { return send(std::make_shared<const T>(std::move(event))); }

  Receiver subscribe() const {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return Receiver(core_, core_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }
  std::size_t capacity() const { return core_->ring.size(); }

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_), waker_(std::move(other.waker_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        core_ = std::move(other.core_);
        next_ = other.next_;
        waker_ = std::move(other.waker_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    void close() {
      if (!core_) return;
      std::vector<std::shared_ptr<const T>> released;
      {
        std::lock_guard lock(core_->mutex);
        if (waker_) remove_waker_locked();
        if (--core_->receivers == 0) {
          // Nobody can read what is kept any more.
          released.resize(core_->ring.size());
          std::swap(released, core_->ring);
        }
      }
      if (auto slot = std::move(waker_)) {
        std::lock_guard lock(slot->mutex);  // waits for a call in progress
        slot->wake = nullptr;
      }
      core_.reset();
    }

    [[nodiscard]] BroadcastResult<T> try_recv() {
      return recv_impl([](std::unique_lock<std::mutex>&) { return false; }, BroadcastError::Empty);
    }
    [[nodiscard]] BroadcastResult<T> recv_until(SteadyTime deadline) {
      return recv_impl(
          [this, deadline](std::unique_lock<std::mutex>& lock) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            core_->readable.wait_until(lock, deadline);
            return true;
          },
          BroadcastError::Timeout);
    }
    [[nodiscard]] BroadcastResult<T> recv() {
      return recv_impl(
          [this](std::unique_lock<std::mutex>& lock) {
            core_->readable.wait(lock);
            return true;
          },
          BroadcastError::Timeout);
    }

    // Sets (or, with an empty function, clears) the waker. It runs on the sending thread, outside the channel's
    // lock; it may receive from this receiver but must not drop it.
    void set_waker(std::function<void()> wake) {
      if (!core_) return;
      if (!waker_) {
        waker_ = std::make_shared<detail::WakerSlot>();
        std::lock_guard lock(core_->mutex);
        auto list = std::make_shared<detail::WakerList>(core_->wakers ? *core_->wakers : detail::WakerList{});
        list->push_back(waker_);
        core_->wakers = std::move(list);
      }
      std::lock_guard lock(waker_->mutex);
      waker_->wake = std::move(wake);
    }

    // Events sent that this receiver has not taken yet (at most the capacity are still kept).
    std::uint64_t pending() const {
      if (!core_) return 0;
      std::lock_guard lock(core_->mutex);
      return core_->tail - next_;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}

    void remove_waker_locked() {
      auto list = std::make_shared<detail::WakerList>(*core_->wakers);
      std::erase(*list, waker_);
      core_->wakers = list->empty() ? nullptr : std::shared_ptr<const detail::WakerList>(std::move(list));
    }

    template <class Wait>
    BroadcastResult<T> recv_impl(Wait wait, BroadcastError give_up) {
      if (!core_) return std::unexpected(BroadcastFailure{BroadcastError::Closed});
      auto& c = *core_;
      std::unique_lock lock(c.mutex);
      while (next_ == c.tail) {
        if (c.senders == 0) return std::unexpected(BroadcastFailure{BroadcastError::Closed});
        ++c.waiting;
        const bool again = wait(lock);
        --c.waiting;
        if (!again && next_ == c.tail)
          return std::unexpected(BroadcastFailure{c.senders == 0 ? BroadcastError::Closed : give_up});
      }
      const std::uint64_t cap = c.ring.size();
      if (c.tail - next_ > cap) {
        const std::uint64_t oldest = c.tail - cap;
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return std::unexpected(BroadcastFailure{BroadcastError::Lagged, missed});
      }
      return c.ring[next_++ % cap];
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
    std::shared_ptr<detail::WakerSlot> waker_;
  };

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

}  // namespace orvek
