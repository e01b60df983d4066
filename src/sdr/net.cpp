/*
 * Makes TCP connections without holding the caller beyond a deadline, and runs the retry loop
 * after an outage. connect_in_background starts a helper thread on connect_with_deadline and polls
 * a channel for its single result while watching for a stop. reconnect_until_connected repeats the
 * caller's attempt and tells a ReconnectReporter how it goes. The loop sets the reporter's
 * reconnected flag on success and report_reconnected clears it when data arrives, so a flag still
 * set at the next outage means the connection brought nothing.
 */
#include "sdr/net.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/log.h"

namespace orvek::sdr {

namespace {

constexpr std::string_view kConnectStep = "接続";

IoError connect_error(IoErrorKind kind, std::string_view message) {
  return IoError{kind, fmt::format("{}: {}", kConnectStep, message)};
}

}  // namespace

// Built once, on the first call. The clock's deleter does nothing because the shared pointer only
// borrows the clock; a default deleter would delete an object it does not own.
std::shared_ptr<const NetSeams> system_net() {
  static const std::shared_ptr<const NetSeams> seams = std::make_shared<const NetSeams>(NetSeams{
      &resolve_tcp, &connect_tcp,
      std::shared_ptr<MonotonicClock>(&real_monotonic_clock(), [](MonotonicClock*) {})});
  return seams;
}

SocketResult connect_with_deadline(const std::string& host, std::uint16_t port, MonotonicClock::time_point deadline,
                                   const NetSeams& seams) {
  auto addresses = seams.resolve(host, port);
  if (!addresses)
    return std::unexpected(IoError{IoErrorKind::other, fmt::format("名前解決: {}", addresses.error().display())});
  IoError last{IoErrorKind::not_found, "アドレスが見つからない"};
  const std::size_t count = addresses->size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto now = seams.clock->now();
    const auto remaining = deadline > now ? deadline - now : std::chrono::nanoseconds::zero();
    // Time an address leaves unused passes on to the rest: with 6 s left and three addresses the
    // first gets 2 s; if it fails after 1 s, the second gets 5 / 2 = 2.5 s.
    const auto budget = remaining / static_cast<std::int64_t>(count - i);
    if (budget <= std::chrono::nanoseconds::zero()) break;
    auto socket = seams.connect((*addresses)[i], budget);
    if (socket) return socket;
    last = std::move(socket.error());
  }
  return std::unexpected(connect_error(IoErrorKind::other, last.display()));
}

SocketResult connect_in_background(const std::string& host, std::uint16_t port, const ConnectTimeouts& timeouts,
                                   const std::function<bool()>& stop, std::shared_ptr<const NetSeams> seams) {
  MonotonicClock& clock = *seams->clock;
  const auto deadline = clock.now() + timeouts.connect_timeout;
  Unbounded<SocketResult> channel;
  try {
    // Detached: the system resolver has no time limit of its own, and the caller never waits for it beyond the
    // deadline. A late result finds the receiver gone; the failed send hands the socket back, which closes it.
    std::thread([host = std::string(host), port, deadline, seams, sender = std::move(channel.sender)]() mutable {
      try {
        auto result = connect_with_deadline(host, port, deadline, *seams);
        (void)sender.try_send(std::move(result));
      } catch (...) {
        // Nothing is sent: the caller reports that the attempt stopped.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(connect_error(IoErrorKind::other, fmt::format("接続の処理を始められない: {}", e.what())));
  }
  // The helper works to the same deadline, so the extra interval lets a result finished right at
  // it still arrive: 5 s + 100 ms by default.
  const auto wait_until = deadline + timeouts.poll_interval;
  for (;;) {
    if (stop()) return std::unexpected(stop_requested());
    const auto now = clock.now();
    if (now >= wait_until) {
      if (auto r = channel.receiver.try_recv()) return std::move(*r);
      return std::unexpected(connect_error(IoErrorKind::timed_out, "接続が時間内に終わらない"));
    }
    const auto slice = std::min<std::chrono::nanoseconds>(wait_until - now, timeouts.poll_interval);
    // The slice is measured on the seams' clock but the channel waits on the steady clock, so only
    // the length is carried over. Running out of time here just starts another round; Disconnected
    // means the helper ended without sending.
    auto r = channel.receiver.recv_until(std::chrono::steady_clock::now() + slice);
    if (r) return std::move(*r);
    if (r.error() == RecvError::Disconnected)
      return std::unexpected(connect_error(IoErrorKind::other, "接続の処理が止まった"));
  }
}

// ---- reconnect status ----

ReconnectReporter::ReconnectReporter(std::string label, std::uint16_t port) : label_(std::move(label)), port_(port) {}

void ReconnectReporter::report_disconnected(std::string reason) {
  log::warn(kNetTarget, "{}: サーバー（port={}）との接続が切れた: {}。つなぎ直す", label_, port_, reason);
  failures_ = 0;
  set_status(std::move(reason));
}

void ReconnectReporter::report_reconnect_failed(std::string reason) {
  failures_ += 1;
  // Logs failures 1, 20, 40 and so on, roughly a line a minute at the default 3 s delay. The
  // status below is still updated on each failure.
  if (failures_ == 1 || failures_ % 20 == 0)
    log::warn(kNetTarget, "{}: サーバー（port={}）につなぎ直せない（{} 回目）: {}", label_, port_, failures_, reason);
  set_status(std::move(reason));
}

void ReconnectReporter::report_reconnected() {
  if (!reconnected_->exchange(false)) return;
  log::info(kNetTarget, "{}: サーバー（port={}）につなぎ直した（{} 回の失敗のあと）", label_, port_, failures_);
  failures_ = 0;
  status_.reset();
  if (callback_) callback_(std::nullopt);
}

void ReconnectReporter::set_status(std::string text) {
  if (status_ && *status_ == text) return;
  if (callback_) callback_(text);
  status_ = std::move(text);
}

IoResult<void> sleep_unless_stopped(MonotonicClock& clock, std::chrono::nanoseconds duration,
                                    std::chrono::nanoseconds poll_interval, const StopFlag& stop) {
  const auto end = clock.now() + duration;
  // A 250 ms sleep at a 100 ms poll runs as 100, 100 and 50. A zero duration returns success
  // without looking at the stop, which the retry loop then checks itself.
  for (auto now = clock.now(); now < end; now = clock.now()) {
    if (stop_set(stop)) return std::unexpected(stop_requested());
    clock.sleep_for(std::min<std::chrono::nanoseconds>(end - now, poll_interval));
  }
  return {};
}

IoResult<void> reconnect_until_connected(ReconnectReporter& reporter, const std::string& reason,
                                         MonotonicClock& clock, MonotonicClock::time_point last_connect,
                                         const ConnectTimeouts& timeouts, const StopFlag& stop,
                                         const std::function<IoResult<void>()>& attempt) {
  const auto sleep = [&](std::chrono::nanoseconds d) {
    return sleep_unless_stopped(clock, d, timeouts.poll_interval, stop);
  };
  IoResult<void> slept;
  // A reconnection without data counts as one more failure of the same outage: failures_ goes on
  // and the full delay applies, so a server that accepts and then sends nothing is not hammered.
  if (reporter.reconnected()->exchange(false)) {
    reporter.report_reconnect_failed(fmt::format("つながったがサンプルが届かない（{}）", reason));
    slept = sleep(timeouts.reconnect_delay);
  } else {
    reporter.report_disconnected(reason);
    const auto since = clock.now() - last_connect;
    // Lost 1 s after connecting with a 3 s delay, it waits the other 2 s; after a longer
    // connection it tries at once.
    slept = sleep(since < timeouts.reconnect_delay ? timeouts.reconnect_delay - since
                                                   : std::chrono::nanoseconds::zero());
  }
  if (!slept) return slept;
  for (;;) {
    if (stop_set(stop)) return std::unexpected(stop_requested());
    auto connected = attempt();
    if (connected) {
      reporter.reconnected()->store(true);
      return {};
    }
    if (connected.error().kind == IoErrorKind::interrupted) return connected;
    reporter.report_reconnect_failed(connected.error().display());
    if (auto r = sleep(timeouts.reconnect_delay); !r) return r;
  }
}

}  // namespace orvek::sdr
