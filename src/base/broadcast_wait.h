#pragma once
// Waiting on broadcast receivers from a coroutine of the task runtime without holding a worker: a `ReadySignal`
// is told by the receivers it watches (through their wakers) whenever something was sent or the channel closed,
// and by anything else that calls `notify` (a cancellation callback). The waiting side arms the signal, looks at
// its receivers with `try_recv`, and awaits the signal only when they had nothing; a send that comes in between
// finds the signal armed and the wait returns at once, so nothing is missed.
//
//   ReadySignal ready;
//   ready.watch(rx);
//   BroadcastResult<T> r = co_await recv_async(rx, ready);
//
// A coroutine waiting here is resumed by a send, the channel's close or `notify`; one still waiting when the
// runtime goes is never resumed, so the owner ends it (cancellation, closing the channel) before that.

#include <memory>
#include <mutex>
#include <utility>

#include "base/async_wait.h"
#include "base/broadcast.h"

namespace orvek {

class ReadySignal {
 public:
  ReadySignal() : state_(std::make_shared<State>()) {}

  // Makes every send on the receiver's channel, and its close, notify this signal. The receiver keeps the waker
  // until it is dropped; a receiver watches one signal at a time.
  template <class Receiver>
  void watch(Receiver& rx) {
    rx.set_waker([state = state_] { state->notify(); });
  }

  // Forgets the notifications so far; call it before looking at the receivers.
  void arm() {
    std::lock_guard lock(state_->mutex);
    state_->notified = false;
  }

  // Completes once notified after the last arm (at once when that happened already).
  Task<void> wait();

  // From any thread; never waits for the waiting coroutine.
  void notify() const { state_->notify(); }

 private:
  struct State {
    std::mutex mutex;
    bool notified = false;
    detail::Resume<> waiter;

    void notify() {
      detail::Resume<> resume;
      {
        std::lock_guard lock(mutex);
        notified = true;
        resume = std::exchange(waiter, nullptr);
      }
      if (resume) resume();
    }
  };

  template <class Token>
  static auto async_wait(std::shared_ptr<State> state, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [st = std::move(state)](auto handler) {
          auto state = st;  // the initiation object may be gone once the handler is stored
          std::unique_lock lock(state->mutex);
          if (state->notified) {
            lock.unlock();
            detail::resume_later(std::move(handler));
            return;
          }
          state->waiter = detail::make_resume<>(std::move(handler));
        },
        token);
  }

  std::shared_ptr<State> state_;
};

inline Task<void> ReadySignal::wait() { return async_wait(state_, boost::asio::use_awaitable); }

// The next result of one receiver (an event, a lag report or Closed), awaited on `ready`, which must watch it.
template <class Receiver>
auto recv_async(Receiver& rx, ReadySignal& ready) -> Task<decltype(rx.try_recv())> {
  for (;;) {
    ready.arm();
    auto r = rx.try_recv();
    if (r || r.error().error != BroadcastError::Empty) co_return r;
    Task<void> woken = ready.wait();  // named: GCC 12 may destroy a temporary around co_await twice
    co_await std::move(woken);
  }
}

}  // namespace orvek
