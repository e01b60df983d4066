/*
 * Applies a change to the web console's settings: JSON arguments are checked, merged with the
 * settings on disk, and the running console is then brought to match. set_web_console does the
 * work under the console's lock and picks one of three paths: open a new console beside the old
 * one, close and reopen on the same port, or save and perhaps stop. On each path the save comes
 * before the old console is told to stop, so a failed save leaves it serving. The command
 * functions and WebConsoleHost wrap this in JSON reading and writing.
 */
#include "web/console/commands.h"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "web/auth/auth.h"
#include "web/auth/password.h"
#include "web/guard/hosts.h"

namespace orvek::web {

namespace {

constexpr std::string_view kTarget = "orvek_app::web";
constexpr std::string_view kCommand = "set_web_console";

std::string arg_error(std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, kCommand, reason);
}

// The entries without surrounding white space, blanks passed over, each normalised form once.
std::expected<std::vector<std::string>, std::string> checked_hosts(const std::vector<std::string>& given) {
  // First-seen order is kept because web_console_urls builds its link from the first entry.
  std::vector<std::string> out;
  for (const auto& raw : given) {
    const std::string_view entry = trim_white_space(raw);
    if (entry.empty()) continue;
    auto checked = validate_host_entry(entry);
    if (!checked) return std::unexpected(checked.error());
    if (std::find(out.begin(), out.end(), *checked) == out.end()) out.push_back(std::move(*checked));
  }
  if (out.empty()) return std::unexpected(std::string("待ち受けるホストを 1 つ以上指定してください"));
  return out;
}

std::string joined(const std::vector<std::string>& hosts) {
  std::string out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += ", ";
    out += hosts[i];
  }
  return out;
}

// The hash of a new password, made on the blocking pool.
Task<std::expected<std::string, std::string>> hash_on_pool(TaskRuntime& runtime, std::string password) {
  // Hashing a password is costly and would hold up other tasks if it ran in the coroutine itself.
  // The throw carries the error text into the Outcome that join() yields, where it becomes this
  // function's own error.
  auto job = spawn_blocking(runtime.blocking(), [password = std::move(password)] {
    auto hashed = hash_console_password(password);
    if (!hashed) throw std::runtime_error(hashed.error());
    return std::move(*hashed);
  });
  Task<Outcome<std::string>> joined_job = job.join();
  Outcome<std::string> done = co_await std::move(joined_job);
  if (!done) co_return std::unexpected(fmt::format("パスワードをハッシュにできません: {}", done.error().description()));
  co_return std::move(*done);
}

}  // namespace

// Keys are checked in the order enabled, port, hosts, auth, and the first failure ends it: a call
// lacking both required keys hears about `enabled` only. Arguments that are not an object get that
// same message.
std::expected<SetWebConsoleArgs, std::string> read_set_web_console_args(const json::Value& args) {
  if (!args.is_object())
    return std::unexpected(arg_error("enabled", fmt::format("command {} missing required key enabled", kCommand)));
  SetWebConsoleArgs out;
  const json::ReadContext ctx;
  const json::Value* enabled = args.find("enabled");
  if (!enabled) return std::unexpected(arg_error("enabled", fmt::format("command {} missing required key enabled", kCommand)));
  if (auto e = json::assign(out.enabled, json::read_bool(*enabled, ctx))) return std::unexpected(arg_error("enabled", e->message));
  const json::Value* port = args.find("port");
  if (!port) return std::unexpected(arg_error("port", fmt::format("command {} missing required key port", kCommand)));
  if (auto e = json::assign(out.port, json::read_u16(*port, ctx))) return std::unexpected(arg_error("port", e->message));
  // A null counts as an absent key, so set_web_console keeps the stored list. An empty array
  // passes here but is refused by checked_hosts.
  if (const json::Value* hosts = args.find("hosts"); hosts && !hosts->is_null()) {
    auto list = json::read_list<std::string>(*hosts, ctx, [&](const json::Value& e) { return json::read_string(e, ctx); });
    if (!list) return std::unexpected(arg_error("hosts", list.error().message));
    out.hosts = std::move(*list);
  }
  if (const json::Value* auth = args.find("auth"); auth && !auth->is_null()) {
    auto change = read_auth_change(*auth, ctx);
    if (!change) return std::unexpected(arg_error("auth", change.error()));
    out.auth = std::move(*change);
  }
  return out;
}

Task<std::expected<WebConsoleStatus, std::string>> set_web_console(WebConsole& console, SetWebConsoleArgs args) {
  if (args.port < kLowestConsolePort) co_return std::unexpected(port_range_message());
  std::optional<std::vector<std::string>> new_hosts;
  if (args.hosts) {
    auto checked = checked_hosts(*args.hosts);
    if (!checked) co_return std::unexpected(checked.error());
    new_hosts = std::move(*checked);
  }

  // The checks above need nothing from the slot, so a bad call fails without waiting. From here
  // `locked` keeps the permit until the coroutine ends, across hashing, stopping and retrying, so
  // no other command sees the slot half changed.
  Task<WebConsole::Locked> locking = console.lock();
  WebConsole::Locked locked = co_await std::move(locking);
  TaskRuntime& runtime = console.runtime();
  const std::filesystem::path& path = console.settings_path();
  const WebSettings stored = load_web_settings_warning(path);

  WebSettings next;
  next.enabled = args.enabled;
  next.port = args.port;
  // Ordered lists are compared below: going from {a, b} to {b, a} counts as a change and reopens a
  // running console.
  next.hosts = new_hosts ? std::move(*new_hosts) : stored.hosts;
  const bool hosts_changed = next.hosts != stored.hosts;

  // No `auth` keeps the stored credential, AuthSet replaces it, and any other change leaves
  // next.auth empty, which removes it.
  if (!args.auth) {
    next.auth = stored.auth;
  } else if (auto* set = std::get_if<AuthSet>(&*args.auth)) {
    const bool empty_password = set->password.empty();
    Task<std::expected<std::string, std::string>> hashing = hash_on_pool(runtime, set->password);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return std::unexpected(hash.error());
    // Only the checks matter here; the running console builds its own credential set.
    if (auto checked = new_credentials(set->user, *hash); !checked) co_return std::unexpected(checked.error());
    if (empty_password) co_return std::unexpected(std::string("パスワードが空です"));
    next.auth = WebAuth{set->user, std::move(*hash)};
  }
  const bool auth_changed = next.auth != stored.auth;

  std::optional<RunningConsole>& running = locked.running_console();
  // With nothing running, or on another port, old and new listeners do not compete: a console on
  // 8080 can go on serving while 9090 is opened. On the same port the second bind would meet
  // EADDRINUSE, so that case takes the restart path.
  if (next.enabled && (!running || running->port() != next.port)) {
    // Start path: the new listeners are up before anything is saved or the old console closes.
    Task<std::expected<RunningConsole, std::string>> starting = console.start(next);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    if (auto saved = save_web_settings(path, next); !saved) {
      // The new console never reached the slot, so it has to be stopped here; `running` still
      // holds the old one.
      Task<void> stopping = stop_web_console(std::move(*started), runtime);
      co_await std::move(stopping);
      co_return std::unexpected(saved.error());
    }
    std::optional<RunningConsole> old = std::exchange(running, std::move(*started));
    if (old) {
      Task<void> stopping = stop_web_console(std::move(*old), runtime);
      co_await std::move(stopping);
    }
    log::info(kTarget, "web console を {} で待ち受けている（{}）", web_console_urls(next.hosts, next.port),
              joined(next.hosts));
    warn_if_beyond_loopback(*running);
  } else if (next.enabled && (auth_changed || hosts_changed)) {
    // Restart path. It saves before it stops, so settings that would open the console off loopback without a
    // credential are refused first, while the old console still runs.
    if (!next.auth) {
      Task<std::expected<ResolvedAddresses, std::string>> resolving =
          resolve_listen_addresses(next.hosts, next.port, runtime, console.seams());
      auto resolved = co_await std::move(resolving);
      if (resolved)
        if (auto refused = refuse_unauthenticated(resolved->addresses, false)) co_return std::unexpected(*refused);
    }
    if (auto saved = save_web_settings(path, next); !saved) co_return std::unexpected(saved.error());
    {
      // Moving from *running leaves the optional engaged around an emptied console, so reset()
      // clears the slot before the wait.
      Task<void> stopping = stop_web_console(std::move(*running), runtime);
      running.reset();
      co_await std::move(stopping);
    }
    // The port may not be free at once, so a failed start is tried again after a 50 ms pause, for
    // up to 2 s. The clock is read only after an attempt: at least one is made, and one under way
    // at the deadline is not cut short.
    const auto deadline = std::chrono::steady_clock::now() + kRestartRetryLimit;
    std::expected<RunningConsole, std::string> started;
    for (;;) {
      Task<std::expected<RunningConsole, std::string>> starting = console.start(next);
      started = co_await std::move(starting);
      if (started || std::chrono::steady_clock::now() >= deadline) break;
      Task<bool> pause = sleep_for(kRestartRetryPause);
      co_await std::move(pause);
    }
    if (!started) {
      // The new settings are already on disk and the old console is gone; the text is kept so that
      // later status calls can show why nothing runs.
      log::error(kTarget, "web console を開き直せない: {}", started.error());
      locked.last_error() = started.error();
      co_return std::unexpected(started.error());
    }
    log::info(kTarget, "web console を、設定を変えて {} で待ち受け直した", addresses_text(started->addresses));
    running = std::move(*started);
    warn_if_beyond_loopback(*running);
  } else {
    // Reached when the console is to be off, or when it already runs on this port with hosts and
    // credential unchanged; then the save is all that happens.
    if (auto saved = save_web_settings(path, next); !saved) co_return std::unexpected(saved.error());
    if (!next.enabled && running) {
      RunningConsole old = std::move(*running);
      running.reset();
      Task<void> stopping = stop_web_console(std::move(old), runtime);
      co_await std::move(stopping);
      log::info(kTarget, "web console を止めた");
    }
  }
  locked.last_error().reset();
  co_return web_console_status(path, running ? &*running : nullptr, locked.last_error());
}

// Takes the same lock as a change, so a status asked for during a restart waits and reports its
// result.
Task<WebConsoleStatus> web_console(WebConsole& console) {
  Task<WebConsole::Locked> locking = console.lock();
  WebConsole::Locked locked = co_await std::move(locking);
  auto& running = locked.running_console();
  co_return web_console_status(console.settings_path(), running ? &*running : nullptr, locked.last_error());
}

Task<std::expected<std::string, std::string>> set_web_console_command(WebConsole& console, json::Value args) {
  auto read = read_set_web_console_args(args);
  if (!read) co_return std::unexpected(read.error());
  Task<std::expected<WebConsoleStatus, std::string>> setting = set_web_console(console, std::move(*read));
  auto status = co_await std::move(setting);
  if (!status) co_return std::unexpected(status.error());
  co_return encode_web_console_status(*status);
}

Task<std::string> web_console_command(WebConsole& console) {
  Task<WebConsoleStatus> reading = web_console(console);
  WebConsoleStatus status = co_await std::move(reading);
  co_return encode_web_console_status(status);
}

// No seams are passed, so names are looked up with system_resolve under the default limit of 10
// seconds each.
WebConsoleHost::WebConsoleHost(std::filesystem::path settings_path, std::shared_ptr<app::AppState> app,
                               TaskRuntime& runtime)
    : console_(std::move(settings_path), std::move(app), runtime) {}

// Hands back the inner task, which refers to console_, so this object has to outlive it.
Task<std::expected<std::string, std::string>> WebConsoleHost::set_web_console(json::Value args) {
  return set_web_console_command(console_, std::move(args));
}

Task<std::string> WebConsoleHost::web_console() { return web_console_command(console_); }

Task<void> WebConsoleHost::autostart() { return web_console_autostart(console_); }

}  // namespace orvek::web
