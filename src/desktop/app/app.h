#pragma once
// The running desktop program as its hooks, commands and tasks see it: the shell, the task runtime that commands
// and background tasks run on, the registry of shared objects, and the context the program was built with.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "desktop/app/registry.h"
#include "desktop/app_events.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop {

// Names the per-user folders: "$XDG_CONFIG_HOME/jp.orvek.receiver", "$XDG_STATE_HOME/jp.orvek.receiver/logs".
inline constexpr std::string_view kAppIdentifier = "jp.orvek.receiver";
inline constexpr std::string_view kProductName = "Orvek Receiver";
// The name start-up failures of the shell carry: "GTK シェル の起動に失敗: …".
inline constexpr std::string_view kShellName = "GTK シェル";
// The log file's base name in the log folder ("orvek-receiver.log" and its dated files).
inline constexpr std::string_view kLogBaseName = "orvek-receiver";
inline constexpr std::uint64_t kLogMaxBytes = 5'242'880;
inline constexpr std::size_t kLogKeptFiles = 2;

// What the program carries with it, fixed at build time.
struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<shell::WindowConfig> windows;  // opened before the set-up runs: the main window
  shell::PageFiles assets;                   // the program's front end, from the run's options
};
GeneratedContext generate_context();

class App {
 public:
  App(shell::Shell& shell, TaskRuntime& runtime, GeneratedContext context)
      : shell_(shell), runtime_(runtime), context_(std::move(context)), windows_(shell_windows(shell)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() const { return shell_; }
  TaskRuntime& runtime() const { return runtime_; }
  Registry& registry() { return registry_; }
  const Registry& registry() const { return registry_; }
  const GeneratedContext& context() const { return context_; }
  // The shell calls the window and event code makes, shared with the tasks that emit.
  const std::shared_ptr<WindowShell>& windows() const { return windows_; }

 private:
  shell::Shell& shell_;
  TaskRuntime& runtime_;
  GeneratedContext context_;
  std::shared_ptr<WindowShell> windows_;
  Registry registry_;
};

}  // namespace orvek::desktop
