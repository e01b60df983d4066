#include "web/events/feed.h"

#include <utility>

#include "web/http/router.h"
#include "web/http/upgrade_hold.h"

namespace orvek::web {

namespace {
bool lists_token(const RequestView& r, std::string_view name, std::string_view token) {
  for (std::string_view v : r.values(name)) {
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (iequals_ascii(item, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}
}  // namespace

Task<Response> events_ws(std::shared_ptr<ConsoleState> state, Exchange& exchange) {
  const RequestView& r = exchange.request;
  if (!lists_token(r, "Upgrade", "websocket") || !lists_token(r, "Connection", "upgrade"))
    co_return Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "WebSocket upgrade expected"};
  StopReceiver stop = state->stop.subscribe();
  exchange.takeover = [stop = std::move(stop)](UpgradedPtr c) mutable {
    hold_until_stop(std::move(c), std::move(stop));
  };
  co_return Response{101, {}, {}};
}

}  // namespace orvek::web
