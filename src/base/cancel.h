#pragma once
// A cancellation token of our own: Asio 1.74 has no cancellation slots, so long waits and jobs look at a token
// the caller holds. Copies share one state; cancelling any copy cancels them all, once and for good.

#include <functional>
#include <memory>
#include <stop_token>

namespace orvek {

class CancellationToken {
 public:
  CancellationToken() = default;

  // Idempotent. Runs every registered callback once, on the calling thread, before it returns.
  void cancel() const { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }

  // Keeps a callback registered while it lives; its destructor waits for a callback running on another thread.
  class Registration {
   public:
    Registration() = default;

   private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::move_only_function<void()>>;
    explicit Registration(std::unique_ptr<Callback> c) : callback_(std::move(c)) {}
    std::unique_ptr<Callback> callback_;
  };

  // Runs `f` when the token is cancelled: at once, on this thread, if it already is.
  [[nodiscard]] Registration on_cancel(std::move_only_function<void()> f) const {
    return Registration(std::make_unique<Registration::Callback>(source_.get_token(), std::move(f)));
  }

  bool operator==(const CancellationToken&) const = default;

 private:
  std::stop_source source_;
};

}  // namespace orvek
