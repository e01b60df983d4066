#pragma once
// The set-up hook: runs once on the main thread after the main window exists and before any other event. It
// logs the start line, resolves the folders, loads the correspondence tables into the engine's slot, builds the
// application state, starts the audio output thread and the forwarding of application events to the windows,
// and registers the shared objects in this order: the update state, the web console slot (when the program gives
// one), the application state, the event subscription slot, the audio output.
//
// Unreadable tables end the program: an error line, a dialog saying so, exit status 1.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_core/app_state.h"
#include "audio_out/audio_host.h"
#include "audio_out/output_worker.h"
#include "base/task.h"
#include "commands/console_host.h"
#include "core/tavel/datalink/table_loading.h"
#include "desktop/app/app.h"
#include "desktop/platform/folders.h"
#include "desktop/platform/os_info.h"

namespace orvek::desktop {

inline constexpr std::string_view kEngineLogTarget = "orvek_engine";
inline constexpr std::string_view kTablesFilledText = "対応表は既に初期化されています";

// Makes the web console's slot from the application data folder, beside the configuration.
using ConsoleMaker = std::function<std::shared_ptr<::orvek::commands::ConsoleHost>(
    const std::filesystem::path& data_folder, std::shared_ptr<app::AppState> state, TaskRuntime& runtime)>;

// What the set-up works with besides the application; every member but the console has the program's default.
struct SetupSeams {
  platform::FolderSources folders = platform::system_folder_sources();
  std::function<platform::OsInfo()> os_info = platform::current_os_info;
  // Puts the tables into the engine's process-wide slot; false when it is filled already.
  std::function<bool(datalink::DataTables)> install_tables = datalink::set_data_tables;
  // The audio devices; empty: ALSA.
  std::function<std::shared_ptr<audio_out::AudioHost>()> audio_host;
  audio_out::WorkerSpawner audio_spawner = audio_out::default_worker_spawner();
  app::AppSeams app;
  // Ends the process once the fatal dialog is dismissed; empty: the real exit. Returns only in tests.
  std::function<void(int status)> exit_process;
  // The program gives its web console here; empty: none, and its commands are refused by name.
  ConsoleMaker console;
};

// The folders the set-up derives from the application data folder and the resource folder.
struct AppFolders {
  std::filesystem::path data;             // application data
  std::filesystem::path resources;        // the executable's folder
  std::filesystem::path builtin_presets;  // resources/presets
  std::filesystem::path builtin_tables;   // resources/data
  std::filesystem::path user_tables;      // data/data
};

// "Orvek Receiver 1.1.0 を起動した（Debian GNU/Linux 12 (bookworm) [64-bit] x86_64）"
std::string start_line(const platform::OsInfo& os);

// The fatal dialog's text around the loader's.
std::string tables_fatal_text(const std::string& error);

// Success, or the text start-up fails with (an unresolvable folder). After the fatal path it returns only when
// `exit_process` does (tests), with the error line's text.
std::expected<void, std::string> app_setup(App& app, SetupSeams seams = {});

}  // namespace orvek::desktop
