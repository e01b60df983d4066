// console-serve --hosts H[,H…] --port N [--user U --hash PHC] [--output DIR] [--data DIR --presets DIR]: runs a
// web console on every address of the hosts until SIGINT or SIGTERM, then stops it gracefully. It starts and
// stops the console as the program does; off loopback only with a credential.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/state.h"
#include "base/build_paths.h"
#include "base/log.h"
#include "base/task.h"
#include "core/tavel/datalink/table_loading.h"
#include "tool_args.h"
#include "web/auth/auth.h"
#include "web/console/console.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr const char* kTool = "console-serve";
constexpr const char* kUsage =
    "usage: console-serve --hosts H[,H...] --port N [--user U --hash PHC] [--output DIR] [--data DIR --presets DIR]\n"
    "  Serves the web console on every address of the hosts (IP literals or names) at port N (0: a free port)\n"
    "  until SIGINT or SIGTERM, voice recordings from the output folder DIR. Prints one line\n"
    "  \"listening http://ADDRESS:PORT\" per bound address. The hosts are also the names the console answers to.\n"
    "  --user U --hash PHC  requires HTTP Basic authentication as U with the password of the Argon2id PHC string\n"
    "                       (console-passwd makes one); needed for any address that is not loopback.\n"
    "  --data DIR --presets DIR  runs on the application data folder DIR (its config.json, user presets in\n"
    "                       DIR/presets and voice tuning, as the program keeps them) with the shipped presets of the\n"
    "                       second folder and the source tree's tables. With --output too, config.json is written\n"
    "                       at the start with that output folder; without it, the folder's own config.json is used.\n"
    "                       Without --data the configuration is a private one writing to --output, removed at the\n"
    "                       end, with no presets. One of --output and --data is required.\n";

constexpr tools::OptionSpec kOptions[] = {
    {"--hosts", true}, {"--port", true}, {"--user", true},
    {"--hash", true},  {"--output", true}, {"--data", true}, {"--presets", true}};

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

int run(const tools::Args& args) {
  // Signals are taken by this thread alone, blocked before any thread starts so that every one inherits the
  // mask (the application state starts threads of its own): a stop signal that met a thread without it would
  // end the process at once, cutting a download in progress.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const auto hosts_arg = args.value("--hosts");
  const auto port_arg = args.value("--port");
  const auto output = args.value("--output");
  const auto data = args.value("--data");
  const auto presets = args.value("--presets");
  if (!hosts_arg || !port_arg) return tools::usage_error(kTool, kUsage, "--hosts and --port are required");
  if (data.has_value() != presets.has_value()) return tools::usage_error(kTool, kUsage, "--data and --presets go together");
  if (!output && !data) return tools::usage_error(kTool, kUsage, "--output or --data with --presets is required");
  auto port = tools::whole_number("--port", *port_arg, 65535);
  if (!port) return tools::usage_error(kTool, kUsage, port.error());
  const auto user = args.value("--user");
  const auto hash = args.value("--hash");
  if (user.has_value() != hash.has_value()) return tools::usage_error(kTool, kUsage, "--user and --hash go together");

  if (user) {
    if (auto made = web::new_credentials(*user, *hash); !made) return tools::usage_error(kTool, kUsage, made.error());
  }

  // Without a data folder the console reads the output folder from a configuration file: a private one,
  // removed at the end.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      if (!p.empty()) fs::remove_all(p, ec);
    }
  } cleanup;
  // The correspondence tables the receivers' decoders name stations and lines with, loaded before any receiver
  // can start. The program finds its tables beside itself; this tool takes the source tree's.
  auto tables = datalink::load_data_tables(build_paths::default_tables_dir, std::nullopt);
  if (!tables) return tools::failure(kTool, tables.error());
  (void)datalink::set_data_tables(std::move(*tables));
  std::shared_ptr<app::AppState> app;
  if (data) {
    if (output) {
      config::AppConfig config;
      config.output.dir = fs::path(*output);
      if (auto w = app::write_config_file(fs::path(*data) / "config.json", config); !w)
        return tools::failure(kTool, w.error());
    }
    app = app::AppState::create(fs::path(*data), fs::path(*presets));
  } else {
    std::string scratch = (fs::temp_directory_path() / "console-serve-XXXXXX").string();
    if (!::mkdtemp(scratch.data())) return tools::failure(kTool, "cannot create a temporary folder");
    cleanup.p = scratch;
    config::AppConfig config;
    config.output.dir = fs::path(*output);
    const fs::path config_path = fs::path(scratch) / "config.json";
    if (auto w = app::write_config_file(config_path, config); !w) return tools::failure(kTool, w.error());
    app = std::make_shared<app::AppState>(config_path, app::PresetSlot(config::PresetList{}));
  }

  auto rt = TaskRuntime::start({.name = "console", .worker_threads = 2, .max_blocking_threads = 16});
  if (!rt) return tools::failure(kTool, rt.error());
  const std::vector<std::string> hosts = split_commas(*hosts_arg);
  const web::ConsoleSeams seams;
  // The program's own start: the hosts' addresses, the refusal off loopback without a credential, the listeners.
  auto resolved = block_on(**rt, web::resolve_listen_addresses(hosts, static_cast<std::uint16_t>(*port), **rt, seams));
  if (!resolved || !*resolved) return tools::failure(kTool, resolved ? resolved->error() : resolved.error().description());
  if (auto refused = web::refuse_unauthenticated((*resolved)->addresses, user.has_value()))
    return tools::usage_error(kTool, kUsage, *refused);
  std::optional<web::WebAuth> auth;
  if (user) auth = web::WebAuth{*user, *hash};
  auto started = block_on(**rt, web::web_console_start(app, hosts, auth, static_cast<std::uint16_t>(*port), **rt, seams));
  if (!started || !*started) return tools::failure(kTool, started ? started->error() : started.error().description());
  web::RunningConsole console = std::move(**started);
  for (const auto& a : console.addresses) std::printf("listening http://%s\n", a.text().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::info("orvek_web", "停止する（シグナル {}）", sig);
  // Unlike the program, which goes on after 5 seconds, the tool ends its process once stopped: it waits for
  // every request in progress (a long download) to be answered first.
  (void)block_on(**rt, web::stop_web_console(std::move(console), **rt, std::chrono::hours(24)));
  std::printf("stopped\n");
  std::fflush(stdout);
  (*rt)->shutdown();
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 0, 0, run); }
