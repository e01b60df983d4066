#pragma once
// The console's router: three API routes and the user-interface fallback, wrapped in the host and origin guard,
// the optional Basic authentication and the request-body limit, in that order from the outside. It works on
// our own request view and answer, so it is tested without a server; the server hands it one exchange per
// request.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semaphore.h"
#include "base/task.h"
#include "web/auth/auth.h"
#include "web/guard/guard.h"
#include "web/http/slots.h"
#include "web/http/stop_flag.h"
#include "web/http_view.h"

namespace orvek::app {
class AppState;
}

namespace orvek::commands {
class StandIns;
}

namespace orvek::web {

class FeedHub;

// The most a request body may hold (1 MiB); only the remote-call route reads one.
inline constexpr std::size_t kBodyLimit = 1'048'576;

// Remote-call jobs of one console that run at once; later ones wait their turn.
inline constexpr std::size_t kRpcTaskLimit = 8;


// The program's own updater, as the remote calls would reach it; this desktop program offers none.
struct SelfUpdateHook {};

// Shared by every handler of one console start; only `stop` and the gates change inside.
struct ConsoleState {
  std::vector<std::string> host_entries;
  std::shared_ptr<SelfUpdateHook> self_update;
  std::shared_ptr<Credentials> credentials;
  std::uint8_t mode = 0;  // 0 desktop, 1 headless
  std::shared_ptr<app::AppState> app;
  StopSender stop;
  AsyncSemaphore job_gate{1};
  std::shared_ptr<FeedHub> feed;  // the event feed's settings and sessions
  // Stand-ins for the commands' operations; empty: the program's own (tests put fakes here).
  std::shared_ptr<const commands::StandIns> rpc_tasks;
  AsyncSemaphore rpc_gate{kRpcTaskLimit};
};

enum class BodyError : std::uint8_t { TooLarge, Broken };
// Reads the rest of the request's body, at most `limit` bytes.
using BodyReader = std::move_only_function<Task<std::expected<std::string, BodyError>>(std::size_t limit)>;

// The connection as a protocol upgrade takes it over (defined with the server's HTTP types).
struct UpgradedConnection;
struct UpgradedDeleter {
  void operator()(UpgradedConnection* c) const;
};
using UpgradedPtr = std::unique_ptr<UpgradedConnection, UpgradedDeleter>;
// Takes the connection over; the server forgets it and does not wait for it.
using Takeover = std::move_only_function<void(UpgradedPtr)>;

// The connection a request came on, as the layers tell it where the request stands.
class ConnectionHooks : public CheckWatch {
 public:
  // The request passed the guard and the authentication: what follows (its body, its handler) is a served
  // client's time.
  virtual void admitted() = 0;

 protected:
  ~ConnectionHooks() = default;
};

// One request on its way through the router.
struct Exchange {
  RequestView request;
  BodyReader read_body;        // none: the request has no body to read
  std::size_t body_limit = 0;  // set by the body-limit layer
  Takeover takeover;           // set by a handler that takes the connection over
  // The peer's address as text, for the password-guess throttle alone (no handler sees it); empty: unknown.
  std::string peer;
  bool admitted = false;  // set once the request has passed the guard and the authentication
  ConnectionHooks* connection = nullptr;  // told of the request's progress; none: nobody asks
};

class Router {
 public:
  Router(std::shared_ptr<ConsoleState> state, std::shared_ptr<AllowedHosts> allowed, BlockingPool& blocking)
      : state_(std::move(state)), allowed_(std::move(allowed)), blocking_(blocking) {}

  // The answer to one request, after every layer; never fails.
  Task<Response> handle(Exchange& exchange) const;

  // handle()'s answer where every layer gives it without waiting, on the caller's thread and without a coroutine
  // of its own: a download that the guard admits, a cached Authorization value passes (with no address's
  // guesses on record) and the caches hold. Nothing otherwise, and then nothing has changed: handle() answers
  // the same exchange as if this had not been asked.
  std::optional<Response> answer_at_once(Exchange& exchange) const;

  const std::shared_ptr<ConsoleState>& state() const { return state_; }

  // The console's open connections across its listeners.
  ConnectionSlots& slots() const { return slots_; }
  // The pool the handlers' blocking work runs on (the server reads download pieces there too).
  BlockingPool& blocking() const { return blocking_; }

 private:
  // What the layers passed through do to the exchange: the body limit set, the connection told.
  static void admit(Exchange& exchange);
  Task<Response> limited(Exchange& exchange, RequestView request) const;
  Task<Response> route(Exchange& exchange, RequestView request) const;

  std::shared_ptr<ConsoleState> state_;
  std::shared_ptr<AllowedHosts> allowed_;
  BlockingPool& blocking_;
  mutable ConnectionSlots slots_;
};

struct BuiltRouter {
  std::shared_ptr<const Router> router;
  std::shared_ptr<ConsoleState> state;
};

// One router per console start; the stop flag starts false, the guard's warnings unsent.
BuiltRouter build_router(std::shared_ptr<app::AppState> app, std::vector<std::string> host_entries,
                         std::shared_ptr<SelfUpdateHook> self_update, std::shared_ptr<Credentials> credentials,
                         std::uint8_t mode, BlockingPool& blocking);

// Which route a path takes, by the raw path: no dot segments are resolved and nothing is decoded first.
struct RouteMatch {
  enum class Route : std::uint8_t { Rpc, Events, Files, Fallback };
  Route route = Route::Fallback;
  std::string_view raw_param;  // the undecoded `{name}` or `{*name}`
  bool operator==(const RouteMatch&) const = default;
};
RouteMatch match_route(std::string_view path);

// %XX sequences decoded (any other '%' kept); nothing when the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view raw);

// 405 with the route's methods in Allow.
Response method_not_allowed(std::string_view allow);

}  // namespace orvek::web
