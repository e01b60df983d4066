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

// What a peer may hold of a console before authentication has even run, and how long a peer may stall.
struct ServeLimits {
  // Per console; a pending connection yields its slot to a new one (slots.h). Far above what a browser or a few
  // users open, so that a flood needs thousands of connections to fill it; each costs a descriptor (the console
  // raises the open-file limit to match at its start) and a few KiB while idle.
  std::size_t max_connections = 4096;
  std::size_t max_pending_per_address = 256;  // pending connections from one address (an IPv6 /64)
  std::chrono::milliseconds header_timeout{30'000};  // to receive a request's header (and its body), once admitted
  // The same for a connection that is still pending: a client whose request arrives promptly needs a fraction of
  // it, and one that sends a partial request line and stops holds its slot no longer.
  std::chrono::milliseconds first_header_timeout{5'000};
  // A pending connection's header, after its first byte, gets header_rate_grace and then one more millisecond
  // for every header_min_rate / 1000 bytes it has sent: a header trickled a byte every few milliseconds is cut
  // after little more than the grace, costing its sender a new connection every second, while one sent in
  // pieces over a few hundred milliseconds is whole long before.
  std::chrono::milliseconds header_rate_grace{1'000};
  std::size_t header_min_rate = 1'000;  // bytes per second
  // For each piece of an answer to be taken by the peer; one that stops reading is cut after it.
  std::chrono::milliseconds send_timeout{30'000};
};

// Descriptors the process needs beside its connections: listeners, files, event-feed WebSockets (which leave the
// slots once upgraded), the receivers' devices and sockets.
inline constexpr std::size_t kOtherFiles = 1024;

// `limits` as the process's open-file limit allows: the soft limit raised towards max_connections + kOtherFiles
// (as far as the hard limit lets it), and the cap lowered to what the limit then leaves.
ServeLimits fit_open_file_limit(ServeLimits limits);

// Serves until `signal` completes, then drains; the error is the reason serving could not go on.
Task<std::expected<void, std::string>> serve_web_console(ListenSocket listener, std::shared_ptr<const Router> router,
                                                         Task<void> signal, ServeLimits limits = {});

// One server task: serves the listener until the receiver reads true; logs a serve error.
Task<void> run_web_server_task(ListenSocket listener, std::shared_ptr<const Router> router, StopReceiver stop,
                               ServeLimits limits = {});

}  // namespace orvek::web
