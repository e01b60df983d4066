#pragma once
// The glue between our waiting primitives (reply, semaphore, cancellation, timers) and Asio's coroutines: a
// coroutine's completion handler, type-erased, that resumes it on its own executor.
//
// A primitive keeps such a handler until it resumes it; a handler is never dropped unresumed while the runtime
// runs (a sender that goes away resumes its waiter with nothing). Primitives with a waiter must therefore not
// outlive the runtime whose coroutine waits.

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace orvek {

// A coroutine of the task runtime returning T.
template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {

template <class... Args>
using Resume = std::move_only_function<void(Args...)>;

// Posts handler(args...) to the handler's executor, never running it on the caller's stack (the caller may hold
// a lock or be another thread).
template <class Handler, class... Args>
void resume_later(Handler&& handler, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::forward<Handler>(handler), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

template <class... Args, class Handler>
Resume<Args...> make_resume(Handler&& handler) {
  return [h = std::forward<Handler>(handler)](Args... args) mutable {
    resume_later(std::move(h), std::move(args)...);
  };
}

}  // namespace detail
}  // namespace orvek
