#include "web/events/feed.h"

#include <stdexcept>
#include <utility>

#include "base/unicode.h"
#include "web/events/session.h"
#include "web/http/router.h"

namespace orvek::web {

namespace {

Response refuse(int status, std::string_view body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(body)};
}

// The first failing check's answer, in the order browsers and RFC 6455 clients expect them.
std::optional<Response> check_handshake(const RequestView& r) {
  if (r.method != "GET") return refuse(405, "Request method must be `GET`");
  const std::string* connection = r.first("Connection");
  if (!connection || !is_utf8(*connection) || ascii_lower(*connection).find("upgrade") == std::string::npos)
    return refuse(400, "Connection header did not include 'upgrade'");
  const std::string* upgrade = r.first("Upgrade");
  if (!upgrade || !iequals_ascii(*upgrade, "websocket"))
    return refuse(400, "`Upgrade` header did not include 'websocket'");
  if (!r.first("Sec-WebSocket-Key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
  const std::string* version = r.first("Sec-WebSocket-Version");
  if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  // The server can hand over every connection it serves, so the upgrade itself is always possible here.
  return std::nullopt;
}

}  // namespace

std::optional<FeedHub::Slot> FeedHub::take_slot(const std::shared_ptr<FeedHub>& hub) {
  std::size_t n = hub->open_.load();
  do {
    if (n >= hub->settings_.max_sessions) return std::nullopt;
  } while (!hub->open_.compare_exchange_weak(n, n + 1));
  return Slot(hub);
}

Task<Response> events_ws(std::shared_ptr<ConsoleState> state, Exchange& exchange, BlockingPool& blocking) {
  if (auto refused = check_handshake(exchange.request)) co_return std::move(*refused);
  std::shared_ptr<FeedHub> hub = state->feed;
  std::optional<FeedHub::Slot> slot = FeedHub::take_slot(hub);
  if (!slot) co_return refuse(503, "Too many event feed connections");

  // The subscription takes the engine lock: never on a worker. It exists before the answer is written, so every
  // event published from here on reaches the session.
  auto subscribe = hub->settings().subscribe;
  JoinHandle<app::ops::EventReceivers> job =
      spawn_blocking(blocking, [app = state->app, subscribe = std::move(subscribe)] {
        if (!app) throw std::runtime_error("no application state");
        return subscribe ? subscribe(*app) : app::ops::subscribe(*app);
      });
  Task<Outcome<app::ops::EventReceivers>> joining = job.join();
  Outcome<app::ops::EventReceivers> subscribed = co_await std::move(joining);
  if (!subscribed) co_return Response{500, {}, {}};

  StopReceiver stop = state->stop.subscribe();
  exchange.takeover = [subscription = std::move(*subscribed), stop = std::move(stop), hub,
                       slot = std::move(*slot)](UpgradedPtr connection) mutable {
    start_feed_session(std::move(connection), std::move(subscription), std::move(stop), std::move(hub),
                       std::move(slot));
  };
  co_return Response{101, {}, {}};
}

}  // namespace orvek::web
