// console-serve --hosts H[,H…] --port N [--user U --hash PHC] --output DIR [--data DIR] [--presets DIR]: runs a
// web console with the program's application state and engine on every address of the hosts until SIGINT or
// SIGTERM, then stops it gracefully. Off loopback only with a credential.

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
    "usage: console-serve --hosts H[,H...] --port N [--user U --hash PHC] --output DIR [--data DIR] [--presets DIR]\n"
    "  Serves the web console on every address of the hosts (IP literals or names) at port N (0: a free port)\n"
    "  until SIGINT or SIGTERM, with the program's receiving engine; receivers start when a configuration is\n"
    "  applied. Prints one line \"listening http://ADDRESS:PORT\" per bound address. The hosts are also the names\n"
    "  the console answers to.\n"
    "  --user U --hash PHC  requires HTTP Basic authentication as U with the password of the Argon2id PHC string\n"
    "                       (console-passwd makes one); needed for any address that is not loopback.\n"
    "  --output DIR         the output folder of the configuration file written when there is none yet\n"
    "                       (required unless the data folder holds a config.json)\n"
    "  --data DIR           the application data folder (config.json, presets/, voice_tuning.json), kept after\n"
    "                       the run; default: a private folder removed at the end\n"
    "  --presets DIR        the folder of the shipped presets (default: the repository's data/presets)\n";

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
  const auto data_arg = args.value("--data");
  if (!hosts_arg || !port_arg) return tools::usage_error(kTool, kUsage, "--hosts and --port are required");
  if (!output && !(data_arg && fs::exists(fs::path(*data_arg) / "config.json")))
    return tools::usage_error(kTool, kUsage, "--output is required unless the data folder holds a config.json");
  auto port = tools::whole_number("--port", *port_arg, 65535);
  if (!port) return tools::usage_error(kTool, kUsage, port.error());
  const auto user = args.value("--user");
  const auto hash = args.value("--hash");
  if (user.has_value() != hash.has_value()) return tools::usage_error(kTool, kUsage, "--user and --hash go together");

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

  // The console reads the output folder from the data folder's configuration file: without --data a private
  // folder, removed at the end.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      if (!p.empty()) fs::remove_all(p, ec);
    }
  } cleanup;
  fs::path data_dir;
  if (data_arg) {
    data_dir = fs::path(*data_arg);
  } else {
    std::string scratch = (fs::temp_directory_path() / "console-serve-XXXXXX").string();
    if (!::mkdtemp(scratch.data())) return tools::failure(kTool, "cannot create a temporary folder");
    data_dir = cleanup.p = scratch;
  }
  const fs::path config_path = data_dir / "config.json";
  if (!fs::exists(config_path)) {
    config::AppConfig config;
    config.output.dir = fs::path(*output);
    if (auto w = app::write_config_file(config_path, config); !w) return tools::failure(kTool, w.error());
  }
  // The correspondence tables the receivers' decoders name stations and lines with, as the program loads them.
  auto tables = datalink::load_data_tables(ORVEK_DEFAULT_TABLES_DIR, std::nullopt);
  if (!tables) return tools::failure(kTool, tables.error());
  (void)datalink::set_data_tables(std::move(*tables));
  auto app = app::AppState::create(data_dir, fs::path(args.value("--presets").value_or(ORVEK_DEFAULT_PRESETS_DIR)));

  // Signals are taken by this thread alone; the runtime's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
