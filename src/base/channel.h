#pragma once
// Queues between threads: `Bounded<T>` (a fixed number of waiting messages) and `Unbounded<T>`, each a copyable
// sender and a move-only receiver over one mutex and two condition variables.
//
// - A sender whose receiver is gone fails at once with Disconnected; every failed send hands its value back.
// - When the last sender is gone the receiver still gets what is queued, then Disconnected.
// - Dropping the receiver releases what is still queued and wakes every waiting sender.
// - Deadlines are on the steady clock; waiting calls wake only when there is something to wake for.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace orvek {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class SendError : std::uint8_t { Full, Timeout, Disconnected };
enum class RecvError : std::uint8_t { Empty, Timeout, Disconnected };

// A send that did not happen: why, and the value it was given.
template <class T>
struct SendFailure {
  SendError error;
  T value;
};

template <class T>
using SendResult = std::expected<void, SendFailure<T>>;
template <class T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // an item arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::uint32_t recv_waiting = 0;
  std::uint32_t send_waiting = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An empty sender: every send fails with Disconnected.
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // Gives up this sender now; the receiver sees Disconnected once the last one is gone and the queue is drained.
  void close() {
    if (!core_) return;
    bool wake = false;
    {
      std::lock_guard lock(core_->mutex);
      wake = --core_->senders == 0 && core_->recv_waiting > 0;
    }
    if (wake) core_->readable.notify_all();
    core_.reset();
  }

  [[nodiscard]] SendResult<T> try_send(T value) {
    return send_impl(std::move(value), [](std::unique_lock<std::mutex>&) { return false; }, SendError::Full);
  }
  // Waits for room until `deadline`; Timeout when there was none.
  [[nodiscard]] SendResult<T> send_until(T value, SteadyTime deadline) {
    return send_impl(std::move(value), [this, deadline](std::unique_lock<std::mutex>& lock) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      core_->writable.wait_until(lock, deadline);
      return true;
    }, SendError::Timeout);
  }
  // Waits for room as long as the receiver lives.
  [[nodiscard]] SendResult<T> send(T value) {
    return send_impl(std::move(value), [this](std::unique_lock<std::mutex>& lock) {
      core_->writable.wait(lock);
      return true;
    }, SendError::Timeout);
  }

  // Messages waiting now (0 for an empty sender).
  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  template <class U>
  friend struct Bounded;
  template <class U>
  friend struct Unbounded;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  // `wait(lock)` blocks once for room and tells whether to look again; false gives up with `give_up`.
  template <class Wait>
  SendResult<T> send_impl(T value, Wait wait, SendError give_up) {
    if (!core_) return std::unexpected(SendFailure<T>{SendError::Disconnected, std::move(value)});
    auto& c = *core_;
    std::unique_lock lock(c.mutex);
    while (c.receiver_alive && c.items.size() >= c.capacity) {
      ++c.send_waiting;
      const bool again = wait(lock);
      --c.send_waiting;
      if (!again) break;
    }
    if (!c.receiver_alive) return std::unexpected(SendFailure<T>{SendError::Disconnected, std::move(value)});
    if (c.items.size() >= c.capacity) return std::unexpected(SendFailure<T>{give_up, std::move(value)});
    c.items.push_back(std::move(value));
    const bool wake = c.recv_waiting > 0;
    lock.unlock();
    if (wake) c.readable.notify_one();
    return {};
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Gives up the receiver now: queued messages are released and every sender fails from here on.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->writable.notify_all();
    core_.reset();
  }

  [[nodiscard]] RecvResult<T> try_recv() {
    return recv_impl([](std::unique_lock<std::mutex>&) { return false; }, RecvError::Empty);
  }
  // Waits for a message until `deadline`.
  [[nodiscard]] RecvResult<T> recv_until(SteadyTime deadline) {
    return recv_impl(
        [this, deadline](std::unique_lock<std::mutex>& lock) {
          if (std::chrono::steady_clock::now() >= deadline) return false;
          core_->readable.wait_until(lock, deadline);
          return true;
        },
        RecvError::Timeout);
  }
  // Waits as long as a sender lives.
  [[nodiscard]] RecvResult<T> recv() {
    return recv_impl(
        [this](std::unique_lock<std::mutex>& lock) {
          core_->readable.wait(lock);
          return true;
        },
        RecvError::Timeout);
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  std::size_t capacity() const { return core_ ? core_->capacity : 0; }

 private:
  template <class U>
  friend struct Bounded;
  template <class U>
  friend struct Unbounded;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  template <class Wait>
  RecvResult<T> recv_impl(Wait wait, RecvError give_up) {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    auto& c = *core_;
    std::unique_lock lock(c.mutex);
    while (c.items.empty()) {
      if (c.senders == 0) return std::unexpected(RecvError::Disconnected);
      ++c.recv_waiting;
      const bool again = wait(lock);
      --c.recv_waiting;
      if (!again) {
        if (c.items.empty()) return std::unexpected(c.senders == 0 ? RecvError::Disconnected : give_up);
        break;
      }
    }
    T value = std::move(c.items.front());
    c.items.pop_front();
    const bool wake = c.send_waiting > 0;
    lock.unlock();
    if (wake) c.writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A queue of at most `capacity` waiting messages (a capacity of 0 is taken as 1).
// `auto [tx, rx] = Bounded<Msg>(37);`
template <class T>
struct Bounded {
  explicit Bounded(std::size_t capacity)
      : Bounded(std::make_shared<detail::QueueCore<T>>(capacity == 0 ? 1 : capacity)) {}
  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Bounded(std::shared_ptr<detail::QueueCore<T>> core) : sender(core), receiver(core) {}
};

// A queue without a limit: sends never wait and never find it full.
template <class T>
struct Unbounded {
  Unbounded() : Unbounded(std::make_shared<detail::QueueCore<T>>(std::numeric_limits<std::size_t>::max())) {}
  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Unbounded(std::shared_ptr<detail::QueueCore<T>> core) : sender(core), receiver(core) {}
};

}  // namespace orvek
