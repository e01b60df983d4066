/*
 * Takes a request through the layers to its handler. handle() runs the guard, then the password
 * check if credentials are set, then limited(), which admits the exchange and calls route() to
 * pick the handler by path. answer_at_once() is a short cut for downloads: it makes the same
 * decisions without suspending and gives nothing when it cannot finish, so that handle() can take
 * the request from the start. build_router() makes the state that the router and its caller share.
 */
#include "web/http/router.h"

#include <utility>

#include "base/unicode.h"
#include "web/events/feed.h"
#include "web/files/download.h"
#include "web/rpc/endpoint.h"
#include "web/ui/serve_ui.h"

namespace orvek::web {

namespace {

constexpr std::string_view kRpcPrefix = "/api/rpc/";
constexpr std::string_view kEventsPath = "/api/events";
constexpr std::string_view kFilesPrefix = "/api/files/";

Response bad_param() {
  return Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "Invalid URL: path parameter is not UTF-8"};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_get(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// Matches the path while it is still percent-encoded, so "%2F" in an RPC name does not count as a
// slash. "/api/rpc/a/b" and a bare "/api/files/" go to the fallback, while a file name may contain
// slashes. The parameter is a view into path.
RouteMatch match_route(std::string_view path) {
  using R = RouteMatch::Route;
  if (path.starts_with(kRpcPrefix)) {
    std::string_view name = path.substr(kRpcPrefix.size());
    if (!name.empty() && name.find('/') == std::string_view::npos) return {R::Rpc, name};
  } else if (path == kEventsPath) {
    return {R::Events, {}};
  } else if (path.starts_with(kFilesPrefix)) {
    std::string_view rest = path.substr(kFilesPrefix.size());
    if (!rest.empty()) return {R::Files, rest};
  }
  return {R::Fallback, {}};
}

// Decodes in one pass, so "%2541" gives "%41" and no more. A '%' without two hex digits after it
// stays as it is: "100%" is unchanged. UTF-8 is tested on the whole result, because one character
// may be spread over several escapes, as in "%E3%81%82".
std::optional<std::string> percent_decode_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  if (!is_utf8(out)) return std::nullopt;
  return out;
}

Response method_not_allowed(std::string_view allow) {
  return Response{405, {{"Allow", std::string(allow)}}, {}};
}

// The layers are built from the inside out, each holding the next. They refer to the exchange and
// the router, so both must outlive the returned task.
Task<Response> Router::handle(Exchange& exchange) const {
  NextLayer inner = [this, &exchange](RequestView r) { return limited(exchange, std::move(r)); };
  NextLayer authed;
  if (auto credentials = state_->credentials) {
    // Mutable because the call moves `inner` out; this layer can therefore run only once, and is
    // built anew for each request.
    authed = [this, credentials, &exchange, inner = std::move(inner)](RequestView r) mutable {
      return require_basic_auth(credentials, std::move(r), std::move(inner), blocking_, exchange.peer,
                                exchange.connection);
    };
  } else {
    authed = std::move(inner);
  }
  // The guard sees a copy; the exchange keeps the request for the handlers that need its headers.
  Task<Response> guarded = guard_request(allowed_, exchange.request, std::move(authed));
  co_return co_await std::move(guarded);
}

// The exchange is left unchanged until an answer is in hand; handle() relies on that when this
// gives nothing.
std::optional<Response> Router::answer_at_once(Exchange& exchange) const {
  const RequestView& request = exchange.request;
  // The route first: it costs nothing, and only a download is answered here.
  const RouteMatch m = match_route(request.path());
  if (m.route != RouteMatch::Route::Files || !is_get(request.method)) return std::nullopt;
  // The guard: its refusal (logged once, which a second look does not repeat) is handle()'s to give.
  if (!admit_request(*allowed_, request)) return std::nullopt;
  // The authentication as require_basic_auth() decides it without a check: no address's failures on record
  // (hold() lets everyone through without a change then) and the header the last accepted one.
  const Credentials* credentials = state_->credentials.get();
  // Without a peer address there is nothing to count failures under, so the record of guesses is
  // neither asked nor updated.
  const bool throttled = credentials && !exchange.peer.empty();
  if (credentials) {
    const std::string* header = request.first("Authorization");
    if (!header || !is_visible_ascii(*header)) return std::nullopt;
    if (throttled && !credentials->guesses.idle()) return std::nullopt;
    if (!credentials->matches_last_accepted(*header)) return std::nullopt;
  }
  // A name without escapes, as the page asks for recordings, is its own decoding: no copy of it.
  std::optional<std::string> decoded;
  // Points into the request's path or into `decoded`, which is declared outside the branch so that
  // it lives until the download call.
  std::string_view name = m.raw_param;
  if (name.find('%') != std::string_view::npos) {
    decoded = percent_decode_utf8(name);
    if (!decoded) return std::nullopt;
    name = *decoded;
  } else if (!is_utf8(name)) {
    return std::nullopt;
  }
  auto answer = download_from_cache(*state_, name);
  if (!answer) return std::nullopt;
  // What the layers passed through do on the way in, now that the answer is given.
  if (throttled) state_->credentials->guesses.succeeded(exchange.peer);
  admit(exchange);
  return answer;
}

// Shared by limited() and answer_at_once(), so that both ways leave an admitted exchange in the
// same state. The connection may be null.
void Router::admit(Exchange& exchange) {
  exchange.admitted = true;
  exchange.body_limit = kBodyLimit;
  if (exchange.connection) exchange.connection->admitted();
}

// Runs only once the guard and any password check have let the request through. The body limit is
// set before route(), so it is in place when a handler starts.
Task<Response> Router::limited(Exchange& exchange, RequestView request) const {
  admit(exchange);
  Task<Response> routed = route(exchange, std::move(request));
  co_return co_await std::move(routed);
}

// The path is matched before the method, so a wrong method on a known path gets a 405 with Allow
// instead of the UI. m.raw_param is a view into the request's path, so the request may be moved
// only on the fallback, which no longer uses m.
Task<Response> Router::route(Exchange& exchange, RequestView request) const {
  using R = RouteMatch::Route;
  const RouteMatch m = match_route(request.path());
  switch (m.route) {
    case R::Rpc: {
      if (request.method != "POST") co_return method_not_allowed("POST");
      // Decoded only after the match, so a slash that was escaped in the path can appear in the
      // name given to the handler.
      auto name = percent_decode_utf8(m.raw_param);
      if (!name) co_return rpc_name_not_utf8();
      Task<Response> t = rpc_handler(state_, std::move(*name), exchange, blocking_);
      co_return co_await std::move(t);
    }
    case R::Events: {
      if (!is_get(request.method)) co_return method_not_allowed("GET, HEAD");
      Task<Response> t = events_ws(state_, exchange, blocking_);
      co_return co_await std::move(t);
    }
    case R::Files: {
      if (!is_get(request.method)) co_return method_not_allowed("GET, HEAD");
      auto name = percent_decode_utf8(m.raw_param);
      if (!name) co_return bad_param();
      Task<Response> t = get_file(state_, std::move(*name), blocking_);
      co_return co_await std::move(t);
    }
    case R::Fallback: break;
  }
  Task<Response> t = serve_ui(state_, std::move(request));
  co_return co_await std::move(t);
}

BuiltRouter build_router(std::shared_ptr<app::AppState> app, std::vector<std::string> host_entries,
                         std::shared_ptr<SelfUpdateHook> self_update, std::shared_ptr<Credentials> credentials,
                         std::uint8_t mode, BlockingPool& blocking) {
  auto state = std::make_shared<ConsoleState>();
  state->host_entries = std::move(host_entries);
  state->self_update = std::move(self_update);
  state->credentials = std::move(credentials);
  state->mode = mode;
  state->app = std::move(app);
  state->feed = std::make_shared<FeedHub>();
  // Reads the list from the state because the parameter has been moved from by now. The guard gets
  // its own normalised copy, so a later change to state->host_entries does not reach it.
  auto allowed = AllowedHosts::from_list(state->host_entries);
  auto router = std::make_shared<const Router>(state, std::move(allowed), blocking);
  return {std::move(router), std::move(state)};
}

}  // namespace orvek::web
