#pragma once
// The desktop program's entry: assembles the shell with its seven plug-ins (dialogs, file system, opener,
// clipboard, logging, self-update, process) and three hooks (set-up, window events, commands), builds the
// generated context on a thread with an 8 MiB stack, opens the main window, runs the set-up and then the event
// loop until the last window closes or the program is told to exit.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "desktop/app/setup.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop {

inline constexpr std::size_t kContextStackBytes = 8'388'608;

// One plug-in of the shell: what it adds to the shell's settings, in the order plug-ins are added.
struct Plugin {
  std::string name;
  std::function<std::expected<void, std::string>(shell::ShellConfig& config)> install;
};

// The logging plug-in's settings: the rotating file in the log folder, beside standard output.
log::LogFileConfig log_file_config(const std::filesystem::path& log_folder);

struct RunOptions {
  std::vector<std::string> arguments;  // argv, argv[0] first; empty: the kernel's
  SetupSeams setup;
  // The front end the windows show; the program gives its embedded page.
  shell::PageFiles page;
  // The log folder; empty: the per-user state folder of the program.
  std::filesystem::path log_folder;
};

// The seven plug-ins in the order they are added.
std::vector<Plugin> shell_plugins(const RunOptions& options);

// Returns the program's exit status: the shell's, or 1 after a start-up failure (printed on standard error and
// logged).
int run_app(RunOptions options = {});

}  // namespace orvek::desktop
