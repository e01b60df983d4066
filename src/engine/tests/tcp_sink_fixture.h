#pragma once
// What the TCP sink's tests share: a clock the test moves, seams built on it, a loopback port that listens only
// when told to, and waits for the sink's status events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/events.h"
#include "engine/tcp_sink.h"

namespace orvek::engine::testing {

using namespace std::chrono_literals;

// A monotonic clock that moves only when told to, or when the sender waits. Its sleeps (the stop's 10 ms polls)
// really pass unless `instant_sleeps` is set, so that a stop joins a sender that is about to end.
class TestClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (!instant_sleeps.load()) std::this_thread::sleep_for(d);
    advance(d);
  }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns_.load()); }

  std::atomic<bool> instant_sleeps{false};

 private:
  std::atomic<std::int64_t> ns_{0};
};

// The system's resolver and sockets on the test's clock. A wait for a line looks at the queue for a moment of
// real time and, when nothing came, lets the clock pass the whole limit: the sender goes through its delays
// a hundredfold and more faster, in the order and by the amounts it would.
inline std::shared_ptr<TcpSinkSeams> seams_on(std::shared_ptr<TestClock> clock) {
  auto net = std::make_shared<sdr::NetSeams>(*sdr::system_net());
  net->clock = clock;
  auto seams = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());
  seams->net = net;
  seams->wait_line = [clock](Receiver<TcpLine>& lines, std::chrono::nanoseconds limit) -> RecvResult<TcpLine> {
    auto r = lines.recv_until(std::chrono::steady_clock::now() + 1ms);
    if (r || r.error() == RecvError::Disconnected) return r;
    clock->advance(limit);
    return std::unexpected(RecvError::Timeout);
  };
  return seams;
}

// Replaces the resolver or the connect of `seams`.
inline void wrap_net(TcpSinkSeams& seams, const std::function<void(sdr::NetSeams&)>& change) {
  auto net = std::make_shared<sdr::NetSeams>(*seams.net);
  change(*net);
  seams.net = net;
}

// A TCP port on 127.0.0.1 that refuses connections until listen() and refuses them again after close().
class LoopbackPort {
 public:
  LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { close(); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  void listen(int backlog = 8) {
    if (::listen(fd_, backlog) != 0) throw std::runtime_error("listen");
  }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Reads from `fd` until `count` line feeds came (or the peer closed); the bytes as read.
inline std::string read_lines(int fd, std::size_t count) {
  std::string got;
  std::size_t lines = 0;
  char buf[4096];
  while (lines < count) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The tcp_sink_status events of one subscription.
class StatusWatch {
 public:
  explicit StatusWatch(const EngineEventSender& events) : rx_(events.subscribe()) {}

  // The next status event that satisfies `want`, skipping others; nothing when none came within a minute (the
  // limit only ends a failing test, it decides nothing).
  std::optional<TcpSinkStatusEvent> next(const std::function<bool(const TcpSinkStatusEvent&)>& want = {}) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto e = rx_.recv_until(give_up);
      if (!e) {
        if (e.error().error == BroadcastError::Lagged) continue;
        return std::nullopt;
      }
      if (const auto* s = std::get_if<TcpSinkStatusEvent>(e->get()); s && (!want || want(*s))) return *s;
    }
  }
  // The next status, or nothing when none is waiting now.
  std::optional<TcpSinkStatusEvent> poll() {
    for (;;) {
      auto e = rx_.try_recv();
      if (!e) {
        if (e.error().error == BroadcastError::Lagged) continue;
        return std::nullopt;
      }
      if (const auto* s = std::get_if<TcpSinkStatusEvent>(e->get())) return *s;
    }
  }
  // Waits up to `limit` of real time for a status; for loops that act until the sink reacts.
  std::optional<TcpSinkStatusEvent> within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto e = rx_.recv_until(until);
      if (!e) {
        if (e.error().error == BroadcastError::Lagged) continue;
        return std::nullopt;
      }
      if (const auto* s = std::get_if<TcpSinkStatusEvent>(e->get())) return *s;
    }
  }

 private:
  EngineEventSender::Receiver rx_;
};

inline bool is_connected(const TcpSinkStatusEvent& s) { return s.connected; }
inline bool is_not_connected(const TcpSinkStatusEvent& s) { return !s.connected; }

inline config::TcpSinkConfig sink_config(std::string host, std::uint16_t port, bool frames = true,
                                         bool events = true) {
  config::TcpSinkConfig c;
  c.enabled = true;
  c.host = std::move(host);
  c.port = port;
  c.frames = frames;
  c.events = events;
  return c;
}

}  // namespace orvek::engine::testing
