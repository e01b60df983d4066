#pragma once
// A scripted network for the network sources' tests: each accepted connection plays a list of receive events
// (bytes, one receive time-out, a close, an interrupted receive) on a fake clock, and records what the client
// sent, with a send seam that can take only a few bytes at a time or fail.

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "sdr/net.h"

namespace scripted {

using orvek::FakeMonotonicClock;
using orvek::MonotonicClock;
using namespace orvek::sdr;
using Bytes = std::vector<std::uint8_t>;

struct Conn {
  struct Silent {};       // one receive time-out
  struct Close {};        // the server closes (every later receive too)
  struct Interrupted {};  // one interrupted receive
  using Event = std::variant<Bytes, Silent, Close, Interrupted>;
  std::deque<Event> events;  // when they run out, the server stays silent
  Bytes sent;
  std::size_t send_limit = std::numeric_limits<std::size_t>::max();  // bytes taken per send
  std::size_t send_fail_after = std::numeric_limits<std::size_t>::max();  // sends fail once this many bytes are in
  bool sends_fail = false;  // every send fails, as to a server that went away
  bool shut = false;
  bool closed = false;  // the client released the socket
  bool accepted = false;
  int timeouts = 0;
  MonotonicClock::time_point connected_at;

  Conn& bytes(Bytes b) {
    if (!b.empty()) events.emplace_back(std::move(b));
    return *this;
  }
  Conn& silent(int n = 1) {
    for (int i = 0; i < n; ++i) events.emplace_back(Silent{});
    return *this;
  }
  Conn& interrupted(int n = 1) {
    for (int i = 0; i < n; ++i) events.emplace_back(Interrupted{});
    return *this;
  }
  Conn& close() {
    events.emplace_back(Close{});
    return *this;
  }
};

class FakeSocket final : public TcpSocket {
 public:
  FakeSocket(std::shared_ptr<Conn> c, std::shared_ptr<FakeMonotonicClock> clock)
      : c_(std::move(c)), clock_(std::move(clock)) {}
  ~FakeSocket() override { c_->closed = true; }
  IoResult<std::size_t> recv(std::span<std::uint8_t> out) override {
    if (c_->shut) return std::size_t{0};
    if (c_->events.empty() || std::holds_alternative<Conn::Silent>(c_->events.front())) {
      if (!c_->events.empty()) c_->events.pop_front();
      c_->timeouts += 1;
      clock_->advance(recv_timeout_);
      return std::unexpected(IoError{IoErrorKind::would_block, "Resource temporarily unavailable"});
    }
    if (std::holds_alternative<Conn::Close>(c_->events.front())) return std::size_t{0};
    if (std::holds_alternative<Conn::Interrupted>(c_->events.front())) {
      c_->events.pop_front();
      return std::unexpected(IoError{IoErrorKind::interrupted, "Interrupted system call"});
    }
    Bytes& b = std::get<Bytes>(c_->events.front());
    const std::size_t n = std::min(out.size(), b.size());
    std::copy_n(b.begin(), n, out.begin());
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (b.empty()) c_->events.pop_front();
    return n;
  }
  IoResult<std::size_t> send(std::span<const std::uint8_t> bytes) override {
    if (c_->sends_fail) return std::unexpected(IoError{IoErrorKind::other, "Broken pipe"});
    if (c_->shut || c_->sent.size() >= c_->send_fail_after)
      return std::unexpected(IoError{IoErrorKind::timed_out, "Resource temporarily unavailable"});
    const std::size_t n = std::min({bytes.size(), c_->send_limit, c_->send_fail_after - c_->sent.size()});
    c_->sent.insert(c_->sent.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  IoResult<void> set_recv_timeout(std::chrono::nanoseconds t) override {
    recv_timeout_ = std::chrono::milliseconds(timeout_millis(t));
    return {};
  }
  IoResult<void> set_send_timeout(std::chrono::nanoseconds) override { return {}; }
  IoResult<void> set_nodelay() override { return {}; }
  void shutdown_both() override { c_->shut = true; }

 private:
  std::shared_ptr<Conn> c_;
  std::shared_ptr<FakeMonotonicClock> clock_;
  std::chrono::nanoseconds recv_timeout_{0};
};

// The fake clock as the sources see it, with a hook after every sleep.
class HookedClock final : public MonotonicClock {
 public:
  explicit HookedClock(std::shared_ptr<FakeMonotonicClock> inner) : inner_(std::move(inner)) {}
  time_point now() const override { return inner_->now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    inner_->sleep_for(d);
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;

 private:
  std::shared_ptr<FakeMonotonicClock> inner_;
};

// The connections a server accepts, in order; once they run out every connect is refused.
class Server {
 public:
  Server() {
    auto seams = std::make_shared<NetSeams>();
    seams->clock = hooked;
    seams->resolve = [](const std::string&, std::uint16_t) {
      return IoResult<std::vector<SocketAddress>>(std::vector<SocketAddress>(1));
    };
    seams->connect = [this](const SocketAddress&, std::chrono::nanoseconds) -> SocketResult {
      std::lock_guard lock(mutex_);
      attempts += 1;
      if (queue_.empty()) {
        if (on_refused) on_refused();
        return std::unexpected(IoError{IoErrorKind::other, "Connection refused"});
      }
      auto c = queue_.front();
      queue_.pop_front();
      c->connected_at = clock->now();
      c->accepted = true;
      return std::make_unique<FakeSocket>(c, clock);
    };
    this->seams = seams;
  }
  std::shared_ptr<Conn> add() {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::make_shared<Conn>());
    return queue_.back();
  }

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<HookedClock> hooked = std::make_shared<HookedClock>(clock);
  std::shared_ptr<const NetSeams> seams;
  int attempts = 0;
  std::function<void()> on_refused;  // called on the helper thread while the reader waits for it

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Conn>> queue_;
};

}  // namespace scripted
