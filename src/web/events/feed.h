#pragma once
// GET /api/events: the event feed's WebSocket. The handshake is checked here, the subscription taken before the
// answer (so nothing published from then on is missed), and the upgraded connection handed to a session of its
// own (session.h) that forwards every engine event and notice until the browser goes or the console stops.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "app_core/ops.h"
#include "base/task.h"
#include "web/http_view.h"

namespace orvek::web {

struct ConsoleState;
struct Exchange;

struct FeedSettings {
  std::chrono::milliseconds ping_period{20'000};  // also the delay of the first ping
  std::chrono::milliseconds send_limit{10'000};   // per message, pings included
  std::chrono::milliseconds close_limit{1'000};   // for the close frame when the console stops
  // Sessions a console serves at once; the next handshake is answered 503.
  std::size_t max_sessions = 64;
  // Takes the receivers on the blocking pool; empty: the application core's subscription.
  std::function<app::ops::EventReceivers(app::AppState&)> subscribe;
};

// The feed's part of one console: its settings and its open sessions.
class FeedHub {
 public:
  explicit FeedHub(FeedSettings settings = {}) : settings_(std::move(settings)) {}
  const FeedSettings& settings() const { return settings_; }
  std::size_t open_sessions() const { return open_.load(); }

  // A place among the console's sessions, given back when dropped.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<FeedHub> hub) : hub_(std::move(hub)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() {
      if (hub_) hub_->open_.fetch_sub(1);
    }

   private:
    std::shared_ptr<FeedHub> hub_;
  };
  // Nothing when the console already serves `max_sessions`.
  static std::optional<Slot> take_slot(const std::shared_ptr<FeedHub>& hub);

 private:
  const FeedSettings settings_;
  std::atomic<std::size_t> open_{0};
};

// The handshake checks, in order (first failure answers): GET (405), Connection naming "upgrade" (400), Upgrade
// "websocket" (400), a Sec-WebSocket-Key (400), Sec-WebSocket-Version "13" (400); then a free session place (503).
Task<Response> events_ws(std::shared_ptr<ConsoleState> state, Exchange& exchange, BlockingPool& blocking);

}  // namespace orvek::web
