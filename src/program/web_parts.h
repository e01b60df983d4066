#pragma once
// What the program puts into the desktop from the web side: the front end compiled into it, shown by the
// windows as the web console serves it, and the web console's slot with its settings in "web.json" beside the
// configuration.

#include <filesystem>
#include <memory>

#include "app_core/app_state.h"
#include "base/task.h"
#include "commands/console_host.h"
#include "desktop/app/run_app.h"
#include "desktop/shell/shell.h"

namespace orvek::program {

// The embedded table's files with their MIME types, and the headers the web console sends with them.
desktop::shell::PageFiles embedded_page();

std::shared_ptr<commands::ConsoleHost> make_web_console(const std::filesystem::path& data_folder,
                                                        std::shared_ptr<app::AppState> state, TaskRuntime& runtime);

// Both of them in the run's options.
void add_web_parts(desktop::RunOptions& options);

}  // namespace orvek::program
