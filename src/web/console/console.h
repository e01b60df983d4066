#pragma once
// One running web console and the program's single slot for it: host entries resolved into listen addresses
// (names through a resolver seam), one listener and one server task per address around one router, a stop
// that waits at most 5 seconds, and the status the console commands report. Starting logs nothing: the callers
// log the failure texts and keep the last one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/semaphore.h"
#include "base/task.h"
#include "web/console/settings.h"
#include "web/http/router.h"
#include "web/platform/listen_socket.h"

namespace orvek::app {
class AppState;
}

namespace orvek::web {

// Looks a host name up for listening (blocking; run on the blocking pool). The error is the resolver's reason.
using Resolver =
    std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& name, std::uint16_t port)>;
// getaddrinfo(3).
std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& name, std::uint16_t port);

struct ConsoleSeams {
  Resolver resolver = system_resolve;
  std::chrono::steady_clock::duration lookup_timeout = std::chrono::seconds(10);  // per name
};

inline constexpr auto kConsoleStopLimit = std::chrono::seconds(5);
inline constexpr auto kRestartRetryLimit = std::chrono::seconds(2);
inline constexpr auto kRestartRetryPause = std::chrono::milliseconds(50);
inline constexpr std::uint16_t kLowestConsolePort = 1024;

struct ListenAddress {
  SocketAddress address;
  bool from_name = false;  // found by a lookup rather than written as an IP literal
  bool operator==(const ListenAddress&) const = default;
};

struct ResolvedAddresses {
  std::vector<ListenAddress> addresses;      // distinct, in order, after the wildcard rule
  std::vector<std::string> listener_names;   // the names looked up, each once, in the order first met
};

// Normalises every entry, takes IP literals as they are and looks names up one after the other, each within
// the seam's time limit; IPv4-mapped IPv6 addresses count as IPv4, and a wildcard of a family replaces that
// family's other addresses. The first failure ends it.
Task<std::expected<ResolvedAddresses, std::string>> resolve_listen_addresses(std::vector<std::string> hosts,
                                                                             std::uint16_t port, TaskRuntime& runtime,
                                                                             const ConsoleSeams& seams);

struct RunningConsole {
  std::vector<SocketAddress> addresses;  // one per listener, never empty; the first one's port is the console's
  std::vector<JoinHandle<void>> server_tasks;
  std::shared_ptr<ConsoleState> console_state;

  std::uint16_t port() const { return addresses.front().port; }
  bool beyond_loopback() const;
};

// Resolves, checks the credential, refuses a listener off loopback without one, binds every address and starts
// one server task per listener. After a failure nothing of the attempt stays open. An address that came from a
// name and cannot exist on this machine (EADDRNOTAVAIL, EAFNOSUPPORT: "localhost" as ::1 with IPv6 off) is
// passed over while another one binds.
Task<std::expected<RunningConsole, std::string>> web_console_start(std::shared_ptr<app::AppState> app,
                                                                   std::vector<std::string> hosts,
                                                                   std::optional<WebAuth> auth, std::uint16_t port,
                                                                   TaskRuntime& runtime, const ConsoleSeams& seams);

// "ループバック以外（{address}）で…" for the first address off loopback when no credential is given.
std::optional<std::string> refuse_unauthenticated(const std::vector<ListenAddress>& addresses, bool has_credential);

// Sets the stop flag, then waits for the server tasks, at most `limit` (then warns and leaves them to end on
// their own). The listeners close at once.
Task<void> stop_web_console(RunningConsole console, TaskRuntime& runtime,
                            std::chrono::steady_clock::duration limit = kConsoleStopLimit);

// "[a.b.c.d:port, [v6]:port]".
std::string addresses_text(const std::vector<SocketAddress>& addresses);

// The address a browser should open for the first host entry.
std::string web_console_urls(const std::vector<std::string>& hosts, std::uint16_t port);

// The stored settings seen through the running console, if any.
WebConsoleStatus web_console_status(const std::filesystem::path& settings_path, const RunningConsole* running,
                                    const std::optional<std::string>& last_error);

// The program's console slot. Every start, stop, settings change and status read holds its lock, which waits
// without blocking a thread; request handlers never take it.
class WebConsole {
 public:
  WebConsole(std::filesystem::path settings_path, std::shared_ptr<app::AppState> app, TaskRuntime& runtime,
             ConsoleSeams seams = {});
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;
  // A console still running is told to stop; its tasks end on the runtime.
  ~WebConsole();

  class Locked {
   public:
    std::optional<RunningConsole>& running_console() { return owner_->running_console_; }
    std::optional<std::string>& last_error() { return owner_->last_error_; }

   private:
    friend class WebConsole;
    Locked(WebConsole* owner, Permit permit) : owner_(owner), permit_(std::move(permit)) {}
    WebConsole* owner_;
    Permit permit_;
  };
  Task<Locked> lock();

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::shared_ptr<app::AppState>& app() const { return app_; }
  TaskRuntime& runtime() const { return runtime_; }
  const ConsoleSeams& seams() const { return seams_; }

  // A start with this slot's state and seams.
  Task<std::expected<RunningConsole, std::string>> start(const WebSettings& settings);

 private:
  const std::filesystem::path settings_path_;
  const std::shared_ptr<app::AppState> app_;
  TaskRuntime& runtime_;
  const ConsoleSeams seams_;
  AsyncSemaphore lock_{1};
  std::optional<RunningConsole> running_console_;
  std::optional<std::string> last_error_;
};

// Once at program start: starts the console when "web.json" says enabled and none runs; a failure is logged and
// kept as the last error.
Task<void> web_console_autostart(WebConsole& console);

// The settings file, with a warning naming it when it exists but had to be set aside.
WebSettings load_web_settings_warning(const std::filesystem::path& path);

// "ポートは 1024〜65535 の範囲で指定してください".
std::string port_range_message();

// The warning that a console beyond loopback sends passwords in clear, once per start.
void warn_if_beyond_loopback(const RunningConsole& console);

}  // namespace orvek::web
