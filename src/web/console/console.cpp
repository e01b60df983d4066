/*
 * Opens, stops and describes the web console. web_console_start turns host entries into addresses,
 * refuses a listener off loopback without a credential, binds the sockets and starts a server task
 * for each; stop_web_console raises their shared stop flag and waits for them up to a limit.
 * WebConsole owns the slot for the one running console, and whoever touches the slot first takes
 * its lock(): start() only returns a console, and the caller stores it. web_console_autostart puts
 * these pieces together at program start.
 */
#include "web/console/console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "base/reply.h"
#include "sdr/platform/socket.h"
#include "web/auth/auth.h"
#include "web/guard/hosts.h"
#include "web/http/server.h"

namespace orvek::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvek_app::web";

// The handle's outcome, or nothing when `limit` passed first; the work goes on either way.
template <class T>
Task<std::optional<Outcome<T>>> join_within(TaskRuntime& runtime, JoinHandle<T> handle,
                                            std::chrono::steady_clock::duration limit) {
  using Result = std::optional<Outcome<T>>;
  // Shared by the two tasks below, whichever lasts longer. The first finish() takes `tx` and
  // leaves it empty, so a later one finds nothing to send; the send itself happens outside the
  // mutex.
  struct Race {
    std::mutex mutex;
    std::optional<ReplySender<Result>> tx;
    CancellationToken timer;
    void finish(Result r) {
      std::optional<ReplySender<Result>> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(tx);
      }
      if (taken) taken->send(std::move(r));
    }
  };
  auto [tx, rx] = make_reply<Result>();
  auto race = std::make_shared<Race>();
  race->tx.emplace(std::move(tx));
  (void)spawn(runtime, [race, h = std::move(handle)]() mutable -> Task<void> {
    Task<Outcome<T>> joined = h.join();
    Outcome<T> r = co_await std::move(joined);
    race->finish(Result(std::move(r)));
    // Wakes the timer task early; its sleep then reports false and it ends without calling
    // finish().
    race->timer.cancel();
  });
  (void)spawn(runtime, [race, limit]() -> Task<void> {
    Task<bool> slept = sleep_for(limit, race->timer);
    const bool elapsed = co_await std::move(slept);
    if (elapsed) race->finish(std::nullopt);
  });
  Task<std::optional<Result>> waited = rx.wait();
  std::optional<Result> got = co_await std::move(waited);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

std::string port_text(std::uint16_t port, int err) {
  if (err == EADDRINUSE) return fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", port);
  return fmt::format("ポート {} で待ち受けられません: {}", port, os_error_text(err));
}

void append_unique(std::vector<ListenAddress>& list, ListenAddress a) {
  a.address = a.address.unmapped();
  for (const auto& o : list)
    if (o.address == a.address) return;
  list.push_back(a);
}

}  // namespace

// Records that from_sockaddr cannot turn into an address are dropped, so a successful lookup may
// still give an empty list; resolve_listen_addresses treats that as a failure.
std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& name, std::uint16_t port) {
  auto found = sdr::resolve_tcp(name, port);
  if (!found) return std::unexpected(found.error().display());
  std::vector<SocketAddress> out;
  for (const auto& a : *found)
    if (auto s = SocketAddress::from_sockaddr(&a.storage)) out.push_back(*s);
  return out;
}

Task<std::expected<ResolvedAddresses, std::string>> resolve_listen_addresses(std::vector<std::string> hosts,
                                                                             std::uint16_t port, TaskRuntime& runtime,
                                                                             const ConsoleSeams& seams) {
  ResolvedAddresses out;
  for (const auto& entry : hosts) {
    auto checked = validate_host_entry(entry);
    if (!checked) co_return std::unexpected(checked.error());
    const std::string host = std::move(*checked);
    if (auto literal = SocketAddress::from_ip(host, port)) {
      append_unique(out.addresses, {*literal, false});
      continue;
    }
    // The lambda holds its own copies of the resolver, name and port, because after a timeout the
    // lookup goes on running when this coroutine may be gone.
    auto lookup = spawn_blocking(runtime.blocking(), [resolver = seams.resolver, host, port] {
      return resolver(host, port);
    });
    Task<std::optional<Outcome<std::expected<std::vector<SocketAddress>, std::string>>>> waiting =
        join_within(runtime, std::move(lookup), seams.lookup_timeout);
    auto done = co_await std::move(waiting);
    if (!done) co_return std::unexpected(fmt::format("{} の名前解決がタイムアウトしました", host));
    if (!*done) co_return std::unexpected(fmt::format("{} を名前解決できません: {}", host, done->error().description()));
    auto& answer = **done;
    if (!answer) co_return std::unexpected(fmt::format("{} を名前解決できません: {}", host, answer.error()));
    if (std::find(out.listener_names.begin(), out.listener_names.end(), host) == out.listener_names.end())
      out.listener_names.push_back(host);
    if (answer->empty()) co_return std::unexpected(fmt::format("{} の待ち受け先がありません", host));
    for (const auto& a : *answer) append_unique(out.addresses, {a, true});
  }
  // A wildcard already covers every other address of its family.
  const auto has_wildcard = [&](bool v6) {
    return std::any_of(out.addresses.begin(), out.addresses.end(),
                       [&](const ListenAddress& a) { return a.address.v6 == v6 && a.address.is_unspecified(); });
  };
  const bool any4 = has_wildcard(false);
  const bool any6 = has_wildcard(true);
  std::erase_if(out.addresses, [&](const ListenAddress& a) {
    const bool covered = a.address.v6 ? any6 : any4;
    return covered && !a.address.is_unspecified();
  });
  co_return out;
}

std::optional<std::string> refuse_unauthenticated(const std::vector<ListenAddress>& addresses, bool has_credential) {
  if (has_credential) return std::nullopt;
  for (const auto& a : addresses)
    if (!a.address.is_loopback())
      return fmt::format("ループバック以外（{}）で待ち受けるには、ユーザーとパスワードを設定してください",
                         a.address.text());
  return std::nullopt;
}

bool RunningConsole::beyond_loopback() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const SocketAddress& a) { return !a.is_loopback(); });
}

Task<std::expected<RunningConsole, std::string>> web_console_start(std::shared_ptr<app::AppState> app,
                                                                   std::vector<std::string> hosts,
                                                                   std::optional<WebAuth> auth, std::uint16_t port,
                                                                   TaskRuntime& runtime, const ConsoleSeams& seams) {
  Task<std::expected<ResolvedAddresses, std::string>> resolving =
      resolve_listen_addresses(std::move(hosts), port, runtime, seams);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());

  std::shared_ptr<Credentials> credentials;
  if (auth) {
    auto made = new_credentials(auth->user, auth->password_hash);
    if (!made) co_return std::unexpected(made.error());
    credentials = std::move(*made);
  }
  // Basic authentication is the console's only gate; without it the console stays on this machine.
  if (auto refused = refuse_unauthenticated(resolved->addresses, credentials != nullptr))
    co_return std::unexpected(*refused);
  if (resolved->addresses.empty())
    co_return std::unexpected(fmt::format("ポート {} で待ち受けられません: {}", port, "待ち受け先がありません"));

  std::vector<ListenSocket> listeners;
  std::vector<SocketAddress> bound;
  // The first error among the addresses passed over; it is reported only when no listener could be
  // opened.
  std::optional<int> skipped_error;
  for (const auto& a : resolved->addresses) {
    auto l = listen_on(a.address);
    if (!l) {
      // A name may answer with a family this machine has switched off.
      if (a.from_name && (l.error() == EADDRNOTAVAIL || l.error() == EAFNOSUPPORT)) {
        if (!skipped_error) skipped_error = l.error();
        continue;
      }
      co_return std::unexpected(port_text(port, l.error()));  // the listeners so far close with `listeners`
    }
    auto local = local_address(*l);
    if (!local) co_return std::unexpected(port_text(port, local.error()));
    listeners.push_back(std::move(*l));
    bound.push_back(*local);
  }
  // The resolved list was not empty, so this means that each address was passed over. Returning
  // here keeps `addresses` non-empty, which port() relies on when it calls front().
  if (listeners.empty()) co_return std::unexpected(port_text(port, skipped_error.value_or(EADDRNOTAVAIL)));

  auto built = build_router(std::move(app), resolved->listener_names, nullptr, std::move(credentials), 0,
                            runtime.blocking());
  // Every connection the cap lets in takes a descriptor; so do the files of the rest of the program.
  const ServeLimits limits = fit_open_file_limit({});
  RunningConsole console;
  console.addresses = std::move(bound);
  console.console_state = built.state;
  for (auto& l : listeners)
    console.server_tasks.push_back(
        spawn(runtime, run_web_server_task(std::move(l), built.router, built.state->stop.subscribe(), limits)));
  co_return console;
}

// The flag goes up first, as the joins would otherwise wait for servers nobody told to end. The
// handles move into a task of their own, which goes on waiting if the limit passes; `limit` covers
// all the joins together, not each one.
Task<void> stop_web_console(RunningConsole console, TaskRuntime& runtime, std::chrono::steady_clock::duration limit) {
  console.console_state->stop.send(true);
  auto all = spawn(runtime, [tasks = std::move(console.server_tasks)]() mutable -> Task<void> {
    for (auto& t : tasks) {
      Task<Outcome<void>> joined = t.join();
      (void)co_await std::move(joined);  // a task that broke off counts as ended
    }
  });
  Task<std::optional<Outcome<void>>> waiting = join_within(runtime, std::move(all), limit);
  auto ended = co_await std::move(waiting);
  if (!ended) log::warn(kTarget, "web console に終わらない接続が残っているので、待たずに進む");
}

std::string addresses_text(const std::vector<SocketAddress>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += addresses[i].text();
  }
  return out + "]";
}

std::string web_console_urls(const std::vector<std::string>& hosts, std::uint16_t port) {
  const std::string first = hosts.empty() ? std::string("127.0.0.1") : hosts.front();
  if (auto a = SocketAddress::from_ip(first, port)) {
    if (!a->v6) return a->is_unspecified() ? fmt::format("http://127.0.0.1:{}", port) : fmt::format("http://{}:{}", first, port);
    if (a->is_unspecified()) return fmt::format("http://[::1]:{}", port);
    return fmt::format("http://[{}]:{}", a->ip_text(), port);
  }
  return fmt::format("http://{}:{}", first, port);
}

// Hosts and user name come from the file in either case; a running console overrides `enabled` and
// `port`, so the status tells what is served rather than what is stored. `last_error` shows only
// while nothing runs. Of the credential, just the user name is passed on.
WebConsoleStatus web_console_status(const fs::path& settings_path, const RunningConsole* running,
                                    const std::optional<std::string>& last_error) {
  WebSettings s = load_web_settings(settings_path);
  WebConsoleStatus status;
  status.hosts = s.hosts;
  if (s.auth) status.auth_user = s.auth->user;
  if (running) {
    status.enabled = true;
    status.port = running->port();
    status.url = web_console_urls(s.hosts, status.port);
  } else {
    status.enabled = s.enabled;
    status.port = s.port;
    status.error = last_error;
  }
  return status;
}

WebConsole::WebConsole(fs::path settings_path, std::shared_ptr<app::AppState> app, TaskRuntime& runtime,
                       ConsoleSeams seams)
    : settings_path_(std::move(settings_path)), app_(std::move(app)), runtime_(runtime), seams_(std::move(seams)) {}

WebConsole::~WebConsole() {
  if (running_console_ && running_console_->console_state) running_console_->console_state->stop.send(true);
}

// Locked's constructor is private and this is where one is made, so the mutable slot is reached by
// holding the permit. The semaphore has a single permit: calling lock() again while holding a
// Locked would wait forever.
Task<WebConsole::Locked> WebConsole::lock() {
  Task<std::optional<Permit>> acquiring = lock_.acquire();
  std::optional<Permit> permit = co_await std::move(acquiring);
  if (!permit) throw std::logic_error("the web console's lock was closed");  // never closed while it lives
  co_return Locked(this, std::move(*permit));
}

// Not a coroutine: hosts and credential are copied at the call, so `settings` may go away before
// the task ends, but this object has to stay, as seams_ is passed by reference. running_console_
// is left alone.
Task<std::expected<RunningConsole, std::string>> WebConsole::start(const WebSettings& settings) {
  return web_console_start(app_, settings.hosts, settings.auth, settings.port, runtime_, seams_);
}

WebSettings load_web_settings_warning(const fs::path& path) {
  auto loaded = read_web_settings_file(path);
  if (loaded.problem)
    log::warn(kTarget, "{} を読めないので、既定の設定（認証なし）を使う: {}", path.string(), *loaded.problem);
  return std::move(loaded.settings);
}

std::string port_range_message() {
  return fmt::format("ポートは {}〜{} の範囲で指定してください", kLowestConsolePort, 65535);
}

void warn_if_beyond_loopback(const RunningConsole& console) {
  if (console.beyond_loopback())
    log::warn(kTarget,
              "web console はループバック以外（{}）でも待ち受けている。パスワードは暗号化されずに送られるので、"
              "信頼できるネットワークの中だけで使う",
              addresses_text(console.addresses));
}

// Holds the lock through the whole start, so a settings command arriving meanwhile waits. A
// failure leaves the file as it is: the console stays enabled there, and the status shows it with
// the error.
Task<void> web_console_autostart(WebConsole& console) {
  Task<WebConsole::Locked> locking = console.lock();
  WebConsole::Locked locked = co_await std::move(locking);
  const WebSettings settings = load_web_settings_warning(console.settings_path());
  // The slot is looked at under the lock, since set_web_console may have started a console before
  // this ran.
  if (!settings.enabled || locked.running_console()) co_return;
  std::expected<RunningConsole, std::string> started;
  // The settings come straight from the file here, without passing set_web_console's port check.
  if (settings.port < kLowestConsolePort) {
    started = std::unexpected(port_range_message());
  } else {
    Task<std::expected<RunningConsole, std::string>> starting = console.start(settings);
    started = co_await std::move(starting);
  }
  if (!started) {
    log::error(kTarget, "web console を始められない: {}", started.error());
    locked.last_error() = started.error();
    co_return;
  }
  log::info(kTarget, "web console を {} で待ち受けている", addresses_text(started->addresses));
  warn_if_beyond_loopback(*started);
  locked.running_console() = std::move(*started);
  locked.last_error().reset();
}

}  // namespace orvek::web
