// console-serve --hosts H[,H…] --port N [--user U --hash PHC] --output DIR [--data DIR --presets DIR]: runs a
// web console on every address of the hosts until SIGINT or SIGTERM, then stops it gracefully. Off loopback only
// with a credential.

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/state.h"
#include "base/log.h"
#include "base/task.h"
#include "core/tavel/datalink/table_loading.h"
#include "tool_args.h"
#include "web/auth/auth.h"
#include "web/guard/hosts.h"
#include "web/http/router.h"
#include "web/http/server.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr const char* kTool = "console-serve";
constexpr const char* kUsage =
    "usage: console-serve --hosts H[,H...] --port N [--user U --hash PHC] --output DIR [--data DIR --presets DIR]\n"
    "  Serves the web console on every address of the hosts (IP literals or names) at port N (0: a free port)\n"
    "  until SIGINT or SIGTERM, voice recordings from the output folder DIR. Prints one line\n"
    "  \"listening http://ADDRESS:PORT\" per bound address. The hosts are also the names the console answers to.\n"
    "  --user U --hash PHC  requires HTTP Basic authentication as U with the password of the Argon2id PHC string\n"
    "                       (console-passwd makes one); needed for any address that is not loopback.\n"
    "  --data DIR           the application data folder, as the program has it: config.json (written at the start\n"
    "                       with the output folder DIR of --output), the user presets in DIR/presets and the voice\n"
    "                       tuning in DIR/voice_tuning.json. Without it the configuration is a private one, removed\n"
    "                       at the end, with no presets and the voice tuning kept in memory.\n"
    "  --presets DIR        the shipped (standard) presets folder; goes with --data. A folder that cannot be read\n"
    "                       fails the preset load, as it does in the program.\n";

constexpr tools::OptionSpec kOptions[] = {
    {"--hosts", true}, {"--port", true}, {"--user", true}, {"--hash", true}, {"--output", true},
    {"--data", true},  {"--presets", true}};

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool is_loopback(const std::string& ip) {
  in_addr a4{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// The addresses of a host entry: itself when it is an IP literal, else what the resolver gives.
std::expected<std::vector<std::string>, std::string> addresses_of(const std::string& host) {
  if (auto ip = web::canonical_ip(host)) return std::vector<std::string>{*ip};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(host + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof text)) {
      std::string t(text);
      bool seen = false;
      for (const auto& o : out) seen = seen || o == t;
      if (!seen) out.push_back(t);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

int run(const tools::Args& args) {
  const auto hosts_arg = args.value("--hosts");
  const auto port_arg = args.value("--port");
  const auto output = args.value("--output");
  if (!hosts_arg || !port_arg || !output) return tools::usage_error(kTool, kUsage, "--hosts, --port and --output are required");
  auto port = tools::whole_number("--port", *port_arg, 65535);
  if (!port) return tools::usage_error(kTool, kUsage, port.error());
  const auto user = args.value("--user");
  const auto hash = args.value("--hash");
  if (user.has_value() != hash.has_value()) return tools::usage_error(kTool, kUsage, "--user and --hash go together");
  const auto data_dir = args.value("--data");
  const auto presets_dir = args.value("--presets");
  if (presets_dir.has_value() != data_dir.has_value())
    return tools::usage_error(kTool, kUsage, "--data and --presets go together");

  std::shared_ptr<web::Credentials> credentials;
  if (user) {
    auto made = web::new_credentials(*user, *hash);
    if (!made) return tools::usage_error(kTool, kUsage, made.error());
    credentials = std::move(*made);
  }

  const std::vector<std::string> hosts = split_commas(*hosts_arg);
  std::vector<std::string> addresses;
  for (const auto& h : hosts) {
    auto found = addresses_of(h);
    if (!found) return tools::failure(kTool, found.error());
    for (auto& a : *found) addresses.push_back(std::move(a));
  }
  if (addresses.empty()) return tools::failure(kTool, "no address to listen on");
  for (const auto& a : addresses)
    if (!is_loopback(a) && !credentials)
      return tools::usage_error(kTool, kUsage, a + " is not loopback: --user and --hash are required to listen there");

  std::vector<web::ListenSocket> listeners;
  for (const auto& a : addresses) {
    auto l = web::listen_tcp(a, static_cast<std::uint16_t>(*port));
    if (!l) return tools::failure(kTool, a + ": " + l.error());
    listeners.push_back(std::move(*l));
  }

  // The console reads the output folder from a configuration file: the data folder's, or a private one removed at
  // the end.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      if (!p.empty()) fs::remove_all(p, ec);
    }
  } cleanup;
  fs::path config_dir;
  if (data_dir) {
    config_dir = fs::path(*data_dir);
  } else {
    std::string scratch = (fs::temp_directory_path() / "console-serve-XXXXXX").string();
    if (!::mkdtemp(scratch.data())) return tools::failure(kTool, "cannot create a temporary folder");
    config_dir = scratch;
    cleanup.p = config_dir;
  }
  config::AppConfig config;
  config.output.dir = fs::path(*output);
  const fs::path config_path = config_dir / "config.json";
  if (auto w = app::write_config_file(config_path, config); !w) return tools::failure(kTool, w.error());
  std::shared_ptr<app::AppState> app =
      data_dir ? app::AppState::create(config_dir, fs::path(*presets_dir))
               : std::make_shared<app::AppState>(config_path, app::PresetSlot(config::PresetList{}));

  // Signals are taken by this thread alone; the runtime's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The correspondence tables the receivers' decoders name stations and lines with, loaded before any receiver can
  // start, as the program loads them.
  auto tables = datalink::load_data_tables(ORVEK_DEFAULT_TABLES_DIR, std::nullopt);
  if (!tables) return tools::failure(kTool, tables.error());
  (void)datalink::set_data_tables(std::move(*tables));

  auto rt = TaskRuntime::start({.name = "console", .worker_threads = 2, .max_blocking_threads = 16});
  if (!rt) return tools::failure(kTool, rt.error());
  auto built = web::build_router(app, hosts, nullptr, credentials, 0, (*rt)->blocking());

  std::vector<JoinHandle<void>> tasks;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const bool v6 = listeners[i].is_v6();
    std::printf("listening http://%s%s%s:%u\n", v6 ? "[" : "", addresses[i].c_str(), v6 ? "]" : "",
                listeners[i].port());
    tasks.push_back(spawn(**rt, web::run_web_server_task(std::move(listeners[i]), built.router,
                                                         built.state->stop.subscribe())));
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::info("orvek_web", "停止する（シグナル {}）", sig);
  built.state->stop.send(true);
  for (auto& t : tasks) (void)t.blocking_join();
  std::printf("stopped\n");
  std::fflush(stdout);
  (*rt)->shutdown();
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 0, 0, run); }
