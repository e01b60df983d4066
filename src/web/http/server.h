#pragma once
// Serving one listener of a console: an accept loop, one task per connection over HTTP/1.1 with keep-alive,
// and a graceful stop (no more accepts, requests in progress answered, idle connections closed at once,
// upgraded connections no longer waited for).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "base/task.h"
#include "web/http/router.h"
#include "web/http/stop_flag.h"
#include "web/platform/listen_socket.h"

namespace orvek::web {

// What a peer may hold of a console before authentication has even run.
struct ServeLimits {
  std::size_t max_connections = 512;                // per console; more are closed at accept
  std::chrono::milliseconds header_timeout{30'000};  // to receive a request's header (and its body)
};

// Serves until `signal` completes, then drains; the error is the reason serving could not go on.
Task<std::expected<void, std::string>> serve_web_console(ListenSocket listener, std::shared_ptr<const Router> router,
                                                         Task<void> signal, ServeLimits limits = {});

// One server task: serves the listener until the receiver reads true; logs a serve error.
Task<void> run_web_server_task(ListenSocket listener, std::shared_ptr<const Router> router, StopReceiver stop,
                               ServeLimits limits = {});

}  // namespace orvek::web
