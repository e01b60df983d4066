// The event feed's one Boost.Beast translation unit: the handshake answer and the session on the upgraded
// connection. Everything of one session runs on the connection's strand; other threads (the engine's senders,
// the console's stop) only post to it.
#include "web/events/session.h"

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <string>
#include <variant>

#include "base/log.h"
#include "base/log_context.h"
#include "web/events/messages.h"
#include "web/http/upgraded.h"

namespace orvek::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;

namespace {

constexpr std::string_view kEventsTarget = "orvek_web::events";
// Lags are the subscription's own report, under the application core's target.
constexpr std::string_view kLagTarget = "orvek_app_core::events";
// Browsers send nothing on this feed but control frames: a small bound keeps a peer from making us buffer more.
constexpr std::size_t kReadMessageMax = 64 * 1024;
constexpr std::size_t kWriteBufferBytes = 128 * 1024;

using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

// Exactly Connection, Upgrade and Sec-WebSocket-Accept, in that order, on the 101; refusals are left as they are.
void order_handshake_headers(websocket::response_type& res) {
  if (res.result() != http::status::switching_protocols) return;
  const std::string accept(res[http::field::sec_websocket_accept]);
  res.erase(http::field::upgrade);
  res.erase(http::field::connection);
  res.erase(http::field::sec_websocket_accept);
  res.erase(http::field::sec_websocket_protocol);
  res.erase(http::field::sec_websocket_extensions);
  res.set(http::field::connection, "upgrade");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::sec_websocket_accept, accept);
}

class Session;

// The browser's address and port, as "web 127.0.0.1:50514" ("web [::1]:50514"); "web" alone once it is gone.
template <class Stream>
std::string peer_context(Stream& ws) {
  boost::system::error_code ec;
  const auto peer = boost::beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
  if (ec) return "web";
  const auto address = peer.address();
  return address.is_v6() ? fmt::format("web [{}]:{}", address.to_string(), peer.port())
                         : fmt::format("web {}:{}", address.to_string(), peer.port());
}

// What the other threads' wakers hold: never the session itself, whose last release must not happen inside a
// channel's waker call (dropping a receiver there would wait for that very call).
struct Wakeup {
  explicit Wakeup(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  std::atomic<bool> armed{false};  // the loop waits: the next waker call posts one wake-up
  std::weak_ptr<Session> session;
};

// The next item of the subscription, taken out but not yet sent.
struct EndOfSubscription {};
using Item = std::variant<std::monostate, std::shared_ptr<const engine::EngineEvent>, app::AppEvent,
                          EndOfSubscription>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(UpgradedConnection&& c, app::ops::EventReceivers subscription, StopReceiver stop,
          std::shared_ptr<FeedHub> hub, FeedHub::Slot slot)
      : ws_(std::move(c.stream)), request_(std::move(c.request)), subscription_(std::move(subscription)),
        stop_(std::move(stop)), hub_(std::move(hub)), slot_(std::move(slot)),
        wakeup_(std::make_shared<Wakeup>(ws_.get_executor())), wake_timer_(ws_.get_executor()),
        deadline_(ws_.get_executor()), rng_(std::random_device{}()), context_(peer_context(ws_)) {}

  asio::any_io_executor executor() { return wakeup_->executor; }

  static Task<void> run(std::shared_ptr<Session> self) {
    try {
      Task<void> t = self->main();
      co_await std::move(t);
    } catch (const std::exception&) {
      // Nothing a browser sent can throw here; a broken session simply ends.
    }
    self->finish();
  }

 private:
  enum class Source : std::uint8_t { Subscription, Incoming, Ping, Stop };

  Task<void> main();
  Task<void> loop();
  static Task<void> read_incoming(std::shared_ptr<Session> self);
  Task<bool> send(const FeedMessage* message);  // nothing: a ping
  Task<void> close_for_stop();
  bool ready(Source s);
  bool subscription_ready();
  template <class Receiver, class Take>
  bool poll(Receiver& r, bool& open, std::string_view lag_text, Take take);
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Bounds what is in flight: when `limit` passes first the socket is closed, which ends every pending operation.
  void arm_deadline(std::chrono::milliseconds limit) {
    const std::uint64_t gen = ++deadline_gen_;
    deadline_hit_ = false;
    deadline_.expires_after(limit);
    deadline_.async_wait([wk = wakeup_, gen](beast::error_code ec) {
      if (ec) return;
      if (auto s = wk->session.lock(); s && s->deadline_gen_ == gen) {
        s->deadline_hit_ = true;
        s->close_socket();
      }
    });
  }
  void disarm_deadline() {
    ++deadline_gen_;
    deadline_.cancel();
  }
  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  // The stop flag changed: wake the loop, and abandon a send in progress.
  void stop_changed() {
    wake_timer_.cancel();
    if (sending_ && stop_.stopped()) {
      send_abandoned_ = true;
      close_socket();
    }
  }
  void finish() {
    close_socket();
    disarm_deadline();
    wake_timer_.cancel();
    stop_waker_.reset();
    subscription_.engine.close();
    subscription_.app.close();
  }

  Ws ws_;
  http::request<http::string_body> request_;
  app::ops::EventReceivers subscription_;
  bool engine_open_ = true;
  bool app_open_ = true;
  Item next_;
  StopReceiver stop_;
  StopWaker stop_waker_;
  std::shared_ptr<FeedHub> hub_;
  FeedHub::Slot slot_;
  std::shared_ptr<Wakeup> wakeup_;
  asio::steady_timer wake_timer_;  // the loop's wait: until the next ping is due or a waker cancels it
  asio::steady_timer deadline_;
  std::uint64_t deadline_gen_ = 0;
  bool deadline_hit_ = false;
  bool sending_ = false;
  bool send_abandoned_ = false;
  bool incoming_ended_ = false;
  Clock::time_point next_ping_;
  std::minstd_rand rng_;
  const std::string context_;  // "web {peer}": which page a lag warning is about
};

Task<void> Session::main() {
  ws_.set_option(websocket::stream_base::decorator(&order_handshake_headers));
  ws_.read_message_max(kReadMessageMax);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.auto_fragment(false);  // one frame per message: nothing to reassemble in the browser's transport
  beast::error_code ec;
  auto accepted = ws_.async_accept(request_, asio::redirect_error(use_awaitable, ec));
  co_await std::move(accepted);
  // The browser went before the answer reached it, or refused what Beast refuses: nothing to serve, no trace.
  if (ec) co_return;
  request_ = {};

  wakeup_->session = weak_from_this();
  auto wake = [wk = wakeup_] {
    if (!wk->armed.exchange(false)) return;
    asio::post(wk->executor, [wk] {
      if (auto s = wk->session.lock()) s->wake_timer_.cancel();
    });
  };
  subscription_.engine.set_waker(wake);
  subscription_.app.set_waker(wake);
  stop_waker_ = stop_.on_change([wk = wakeup_] {
    asio::post(wk->executor, [wk] {
      if (auto s = wk->session.lock()) s->stop_changed();
    });
  });

  next_ping_ = Clock::now() + hub_->settings().ping_period;
  asio::co_spawn(executor(), read_incoming(shared_from_this()), asio::detached);
  Task<void> looping = loop();
  co_await std::move(looping);
}

// Reads and drops what the browser sends; Beast answers its pings and its close. Ends at the first error, the
// browser's close included.
Task<void> Session::read_incoming(std::shared_ptr<Session> self) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    auto got = self->ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    co_await std::move(got);
    if (ec) break;
    buffer.clear();
  }
  self->incoming_ended_ = true;
  self->wake_timer_.cancel();
}

template <class Receiver, class Take>
bool Session::poll(Receiver& r, bool& open, std::string_view lag_text, Take take) {
  if (!open) return false;
  for (;;) {
    auto got = r.try_recv();
    if (got) {
      take(std::move(*got));
      return true;
    }
    switch (got.error().error) {
      case BroadcastError::Lagged:
        log::warn_in(context_, kLagTarget, fmt::runtime(lag_text), got.error().missed);
        continue;
      case BroadcastError::Closed:
        open = false;
        r.close();
        return false;
      case BroadcastError::Empty:
      case BroadcastError::Timeout: return false;
    }
  }
}

bool Session::subscription_ready() {
  if (!std::holds_alternative<std::monostate>(next_)) return true;
  auto from_engine = [this] {
    return poll(subscription_.engine, engine_open_,
                "フロントが追いつかず {} 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                [this](std::shared_ptr<const engine::EngineEvent> e) { next_ = std::move(e); });
  };
  auto from_app = [this] {
    return poll(subscription_.app, app_open_, "通知を {} 件取りこぼした",
                [this](std::shared_ptr<const app::AppEvent> e) { next_ = *e; });
  };
  const bool engine_first = pick(2) == 0;
  if (engine_first ? (from_engine() || from_app()) : (from_app() || from_engine())) return true;
  if (!engine_open_ && !app_open_) {
    next_ = EndOfSubscription{};
    return true;
  }
  return false;
}

bool Session::ready(Source s) {
  switch (s) {
    case Source::Subscription: return subscription_ready();
    case Source::Incoming: return incoming_ended_;
    case Source::Ping: return Clock::now() >= next_ping_;
    case Source::Stop: return stop_.stopped();
  }
  return false;
}

Task<void> Session::loop() {
  constexpr Source kSources[] = {Source::Subscription, Source::Incoming, Source::Ping, Source::Stop};
  for (;;) {
    // Armed before looking, so a send that comes after the look still wakes the wait below.
    wakeup_->armed.store(true);
    std::optional<Source> chosen;
    const std::size_t start = pick(std::size(kSources));
    for (std::size_t i = 0; i < std::size(kSources) && !chosen; ++i) {
      const Source s = kSources[(start + i) % std::size(kSources)];
      if (ready(s)) chosen = s;
    }
    if (!chosen) {
      wake_timer_.expires_at(next_ping_);
      beast::error_code ec;
      auto waited = wake_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      co_await std::move(waited);
      continue;
    }
    wakeup_->armed.store(false);
    switch (*chosen) {
      case Source::Subscription: {
        Item item = std::exchange(next_, std::monostate{});
        if (std::holds_alternative<EndOfSubscription>(item)) co_return;
        std::shared_ptr<const FeedMessage> message;
        if (auto* e = std::get_if<std::shared_ptr<const engine::EngineEvent>>(&item))
          message = engine_event_message(*e);
        else
          message = app_event_message(std::get<app::AppEvent>(item));
        Task<bool> sent = send(message.get());
        if (!co_await std::move(sent)) co_return;
        break;
      }
      case Source::Incoming: co_return;
      case Source::Ping: {
        // The grid never moves: after a busy spell each missed point gives its own ping.
        next_ping_ += hub_->settings().ping_period;
        Task<bool> sent = send(nullptr);
        if (!co_await std::move(sent)) co_return;
        break;
      }
      case Source::Stop: {
        Task<void> closing = close_for_stop();
        co_await std::move(closing);
        co_return;
      }
    }
  }
}

Task<bool> Session::send(const FeedMessage* message) {
  // A send begun after the stop sees it at once.
  if (stop_.stopped()) co_return false;
  const auto limit = hub_->settings().send_limit;
  sending_ = true;
  send_abandoned_ = false;
  arm_deadline(limit);
  beast::error_code ec;
  if (message) {
    ws_.binary(message->binary);
    auto written = ws_.async_write(asio::buffer(message->bytes), asio::redirect_error(use_awaitable, ec));
    co_await std::move(written);
  } else {
    auto pinged = ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
    co_await std::move(pinged);
  }
  sending_ = false;
  const bool timed_out = deadline_hit_;
  disarm_deadline();
  if (timed_out && !send_abandoned_) {
    log::warn(kEventsTarget, "{} 秒たっても送れない接続を切った（相手が読んでいない）",
              std::chrono::duration<double>(limit).count());
    co_return false;
  }
  co_return !ec && !send_abandoned_ && !timed_out;
}

Task<void> Session::close_for_stop() {
  arm_deadline(hub_->settings().close_limit);
  beast::error_code ec;
  // No status code and no reason; Beast then waits for the browser's close, within the bound.
  auto closed = ws_.async_close(websocket::close_reason(websocket::close_code::none),
                                asio::redirect_error(use_awaitable, ec));
  co_await std::move(closed);
  disarm_deadline();
}

}  // namespace

void start_feed_session(UpgradedPtr connection, app::ops::EventReceivers subscription, StopReceiver stop,
                        std::shared_ptr<FeedHub> hub, FeedHub::Slot slot) {
  auto session = std::make_shared<Session>(std::move(*connection), std::move(subscription), std::move(stop),
                                           std::move(hub), std::move(slot));
  connection.reset();
  asio::any_io_executor ex = session->executor();
  asio::co_spawn(ex, Session::run(std::move(session)), asio::detached);
}

}  // namespace orvek::web
