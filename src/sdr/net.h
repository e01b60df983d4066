#pragma once
// What the network sources (rtl_tcp, SpyServer) share: their time limits, a TCP connection that ends by a
// deadline and gives way to a stop request at once (resolution and connect run on a short-lived helper thread),
// and the reporter that turns their outages into log lines and reconnect-callback calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "sdr/platform/socket.h"
#include "sdr/source.h"

namespace orvek::sdr {

inline constexpr std::string_view kNetTarget = "orvek_sdr::net";

// The time limits of a network source, kept in it for its reconnections.
struct ConnectTimeouts {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);    // also the socket's send time-out
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);  // longest wait for the server's first answer
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(1);       // receive time-out while streaming
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(3);    // pause between reconnection attempts
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);  // longest wait before a stop is seen
  std::uint32_t stall_limit = 5;  // receive time-outs in a row after which a connection counts as lost
};

// The operating system as the network code sees it; tests put resolvers, connectors and clocks of their own in.
// Shared with the helper threads, which may outlive the call that started them.
struct NetSeams {
  std::function<IoResult<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)> resolve;
  std::function<IoResult<std::unique_ptr<TcpSocket>>(const SocketAddress& address, std::chrono::nanoseconds budget)>
      connect;
  std::shared_ptr<MonotonicClock> clock;
};

// The system resolver, real connects and the steady clock.
std::shared_ptr<const NetSeams> system_net();

using SocketResult = IoResult<std::unique_ptr<TcpSocket>>;

// Connects to host:port by now + connect_timeout on the seams' clock. Resolution and connect run on a detached
// helper thread; this waits for its result in slices of at most poll_interval, asking `stop` between them:
// interrupted "停止要求" when it answers true, timed out "接続: 接続が時間内に終わらない" when nothing came by the
// deadline plus one poll_interval, else the helper's socket or error unchanged. No socket option is set here.
SocketResult connect_in_background(const std::string& host, std::uint16_t port, const ConnectTimeouts& timeouts,
                                   const std::function<bool()>& stop, std::shared_ptr<const NetSeams> seams);

// The helper's work: resolves, then tries the addresses in order, each with an equal share of the time left.
// Returns "名前解決: …" when resolution fails, else the first socket or "接続: {the last address's error}"
// ("アドレスが見つからない" when no address was tried).
SocketResult connect_with_deadline(const std::string& host, std::uint16_t port, MonotonicClock::time_point deadline,
                                   const NetSeams& seams);

// The connection events of one network source as log lines (target orvek_sdr::net) and reconnect-callback calls:
// a text while it reconnects (each distinct text once), nothing once data flows again.
class ReconnectReporter {
 public:
  ReconnectReporter(std::string label, std::uint16_t port);

  // The connection that delivered data is lost.
  void report_disconnected(std::string reason);
  // A reconnection attempt failed, or a reconnection delivered no data.
  void report_reconnect_failed(std::string reason);
  // Data is in hand; after a reconnection the source runs again.
  void report_reconnected();
  // Hands `text` to the callback unless it is the current status.
  void set_status(std::string text);
  // Replaces (and destroys) the installed callback.
  void set_callback(ReconnectCallback callback) { callback_ = std::move(callback); }

  // Set by the source after a successful reconnection, cleared by the first data that follows.
  const std::shared_ptr<std::atomic<bool>>& reconnected() const { return reconnected_; }
  const std::optional<std::string>& status() const { return status_; }
  std::uint64_t failures() const { return failures_; }

 private:
  std::optional<std::string> status_;
  std::string label_;
  std::shared_ptr<std::atomic<bool>> reconnected_ = std::make_shared<std::atomic<bool>>(false);
  ReconnectCallback callback_;
  std::uint64_t failures_ = 0;
  std::uint16_t port_;
};

// Sleeps `duration` on `clock` in slices of at most `poll_interval`; interrupted "停止要求" once `stop` is set.
IoResult<void> sleep_unless_stopped(MonotonicClock& clock, std::chrono::nanoseconds duration,
                                    std::chrono::nanoseconds poll_interval, const StopFlag& stop);

// The reconnection both network sources run after losing their connection for `reason`. Reports the outage and
// waits out the rest of the reconnect delay since `last_connect` (all of it when the last reconnection delivered
// no samples), then calls `attempt` until it connects, with the delay and a report after each failure. Ends with
// the stop or an interrupted attempt; on success marks the reporter reconnected.
IoResult<void> reconnect_until_connected(ReconnectReporter& reporter, const std::string& reason,
                                         MonotonicClock& clock, MonotonicClock::time_point last_connect,
                                         const ConnectTimeouts& timeouts, const StopFlag& stop,
                                         const std::function<IoResult<void>()>& attempt);

}  // namespace orvek::sdr
