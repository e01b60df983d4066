#include "desktop/app/run_app.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/version.h"
#include "desktop/app_events.h"
#include "app_core/app_state.h"
#include "audio_out/output_worker.h"
#include "commands/console_host.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/diagnostics/report_commands.h"
#include "desktop/update/settings.h"
#include "desktop/commands/subscription.h"
#include "desktop/shell/process.h"
#include "desktop/update/commands/update_commands.h"

namespace orvek::desktop {

namespace {

int fail(const std::string& text) {
  log::error(kAppLogTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  return 1;
}

std::expected<void, std::string> nothing_to_add(shell::ShellConfig&) { return {}; }

// Sessions stopped and recordings closed with their side files, before an exit or a restart ends the loop.
void stop_receiving(App& app) {
  if (auto state = app.registry().get<app::AppState>())
    state->engine()->with([](engine::Engine& engine, app::EngineCalls&) { engine.stop_all(); });
}

// The update commands' view of the program: its update state, version and built-in updater section; an installed
// update ends the program through the shell, with its clean-up.
std::shared_ptr<const update::Updates> make_updates(App& app) {
  auto updates = std::make_shared<update::Updates>();
  updates->state = app.registry().get<update::UpdateState>();
  if (!updates->state) return nullptr;
  updates->env.current_version = app.context().version;
  updates->env.exit_program = [shell = &app.shell()](int code) { shell->exit(code); };
  return updates;
}

// The log folder the logging plug-in writes into, the profile folder, the system and "update.json".
diagnostics::ReportShell report_shell_of(const RunOptions& options) {
  auto sources = std::make_shared<diagnostics::ReportSources>();
  sources->version = std::string(kProgramVersion);
  const platform::OsInfo os = options.setup.os_info ? options.setup.os_info() : platform::current_os_info();
  sources->os = platform::os_description(os) + " " + os.architecture;
  if (!options.log_folder.empty()) {
    sources->log_folder = options.log_folder;
  } else if (auto found = platform::app_log_folder(kAppIdentifier, options.setup.folders)) {
    sources->log_folder = *found;
  }
  if (auto profile = platform::user_profile_folder(options.setup.folders)) sources->profile_folder = profile->string();
  diagnostics::ReportShell report;
  report.sources = std::move(sources);
  if (auto data = platform::app_data_folder(kAppIdentifier, options.setup.folders))
    report.update_settings = *data / update::kUpdateSettingsFileName;
  return report;
}

}  // namespace

GeneratedContext generate_context() {
  GeneratedContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kProgramVersion);
  c.identifier = std::string(kAppIdentifier);
  c.windows.push_back(shell::main_window_config());
  return c;
}

log::LogFileConfig log_file_config(const std::filesystem::path& log_folder) {
  log::LogFileConfig c;
  c.folder = log_folder;
  c.base_name = std::string(kLogBaseName);
  c.max_bytes = kLogMaxBytes;
  c.keep = kLogKeptFiles;
  return c;
}

std::vector<Plugin> shell_plugins(const RunOptions& options) {
  std::vector<Plugin> plugins;
  // The shell's own dialogs, opener, clipboard and process control serve these; the page reaches only the
  // message and file dialogs, opening a URL and the restart (the shell refuses the rest).
  plugins.push_back({"dialog", nothing_to_add});
  plugins.push_back({"fs", nothing_to_add});
  plugins.push_back({"opener", nothing_to_add});
  plugins.push_back({"clipboard", nothing_to_add});
  plugins.push_back({"log", [&options](shell::ShellConfig&) -> std::expected<void, std::string> {
                       std::filesystem::path folder = options.log_folder;
                       if (folder.empty()) {
                         auto found = platform::app_log_folder(kAppIdentifier, options.setup.folders);
                         if (!found) return std::unexpected(found.error());
                         folder = *found;
                       }
                       log::set_level(log::Level::Info);
                       return log::use_line_outputs(log_file_config(folder));
                     }});
  plugins.push_back({"updater", nothing_to_add});
  plugins.push_back({"process", [&options](shell::ShellConfig& config) -> std::expected<void, std::string> {
                       config.arguments = options.arguments.empty() ? shell::own_arguments() : options.arguments;
                       return {};
                     }});
  return plugins;
}

int run_app(RunOptions options) {
  // Before any thread of ours starts: it changes the environment.
  shell::prepare_web_process_environment();
  // 1–2. The builder and its plug-ins.
  shell::ShellConfig config;
  for (const Plugin& plugin : shell_plugins(options)) {
    if (auto ok = plugin.install(config); !ok)
      return fail(fmt::format("{} の起動に失敗: {} の準備ができない: {}", kShellName, plugin.name, ok.error()));
  }

  // 3–5. The hooks. The shell and the application come later; the hooks reach them through this slot.
  auto running = std::make_shared<App*>(nullptr);
  config.on_window_event = [running](std::string_view label, const shell::WindowEvent& event) {
    if (App* app = *running) on_main_window_event(*app->windows(), label, event);
  };
  config.cleanup = [running] {
    if (App* app = *running) stop_receiving(*app);
  };
  // What the diagnostic report reads of the program and the system, fixed for the run.
  auto report = std::make_shared<diagnostics::ReportShell>(report_shell_of(options));
  // The page's commands, on the main thread. The dispatcher's context is made at the first call, after the
  // set-up registered what the bodies work with.
  config.invoke = [running, report, handler = std::make_shared<shell::InvokeHandler>()](shell::Invocation& invocation) {
    App* app = *running;
    if (!app) return false;
    if (!*handler) {
      commands::CommandContext context;
      context.state = app->registry().get<app::AppState>();
      context.audio = app->registry().get<audio_out::AudioOutput>();
      context.web_console = app->registry().get<::orvek::commands::ConsoleHost>();
      context.runtime = &app->runtime();
      context.updates = make_updates(*app);
      report->clipboard = &app->shell().clipboard();
      report->dialogs = &app->shell().dialogs();
      if (auto updates = app->registry().get<update::UpdateState>()) report->update_settings = updates->settings_path;
      context.diagnostics = report;
      context.subscription = app->registry().get<commands::Subscription>();
      context.windows = app->windows();
      context.dialogs = &app->shell().dialogs();
      *handler = commands::make_invoke_handler(std::move(context));
    }
    return (*handler)(invocation);
  };

  // 6. The generated context, on a thread of its own with a large stack.
  std::optional<GeneratedContext> context;
  {
    auto thread = spawn_thread("orvek-context", [&context] { context = generate_context(); }, kContextStackBytes);
    if (!thread) return fail(fmt::format("文脈を作るスレッドを起こせない: {}", thread.error()));
    if (auto end = thread->join(); !end || !context)
      return fail(fmt::format("文脈を作れない: {}", end ? std::string("結果がない") : end.error()));
  }
  context->assets = std::move(options.page);
  config.assets = context->assets;

  // 7. The application: the task runtime, then the shell on this thread, which becomes the main thread.
  auto runtime = TaskRuntime::start({.name = "orvek-rt", .worker_threads = 2});
  if (!runtime) return fail(fmt::format("{} の起動に失敗: {}", kShellName, runtime.error()));
  auto made = shell::make_gtk_shell(std::move(config));
  if (!made) return fail(fmt::format("{} の起動に失敗: {}", kShellName, made.error()));
  std::unique_ptr<shell::Shell> shell = std::move(*made);
  auto app = std::make_unique<App>(*shell, **runtime, std::move(*context));
  *running = app.get();

  // 8. The loop: the context's windows, then the set-up, then events until the end.
  auto ended = shell->run([&]() -> std::expected<void, std::string> {
    for (const shell::WindowConfig& w : app->context().windows)
      if (auto ok = shell->create_window(w); !ok) return std::unexpected(ok.error());
    return app_setup(*app, std::move(options.setup));
  });

  // Tasks go first (they hold the shell's windows), then the shared objects, the last registered first. The
  // page's event pump ends while the runtime still runs, so nothing is left waiting on the state's channels.
  if (auto subscription = app->registry().get<commands::Subscription>()) subscription->stop();
  (*runtime)->shutdown();
  stop_receiving(*app);
  *running = nullptr;
  app->registry().clear();
  app.reset();
  shell.reset();
  if (!ended) return fail(ended.error());
  return *ended;
}

}  // namespace orvek::desktop
