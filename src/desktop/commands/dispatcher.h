#pragma once
// The page's command dispatcher: every call the shell does not take itself arrives here on the main thread,
// is matched against the command table and runs its registered body inline, or as a task on the shell's
// runtime that owns the call. A name outside the table, or one whose body is not registered, is left to the
// shell, which answers "Command {name} not found". Holds nothing between calls.
//
// This header stays light (no Asio): the program's set-up includes it to build the handler.

#include <functional>
#include <memory>

#include "desktop/shell/shell.h"

namespace orvek {
class TaskRuntime;
}
namespace orvek::app {
class AppState;
}
namespace orvek::audio_out {
class AudioOutput;
}
namespace orvek::commands {
class ConsoleHost;
class StandIns;
}
namespace orvek::desktop::update {
struct Updates;
}

namespace orvek::desktop::diagnostics {
struct ReportShell;
}

namespace orvek::desktop {
class WindowShell;
}

namespace orvek::desktop::commands {

class CommandBodies;
class Subscription;

// What the bodies work with, made once by the set-up. Empty members reject the commands that need them with a
// text naming the command and the object.
struct CommandContext {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<audio_out::AudioOutput> audio;
  // The web console's slot, for its settings and status commands.
  std::shared_ptr<::orvek::commands::ConsoleHost> web_console;
  // The update state and the updater's settings, for the update commands.
  std::shared_ptr<const update::Updates> updates;
  // The shell's runtime for task commands; it outlives the handler.
  TaskRuntime* runtime = nullptr;
  // Stand-ins for the command table's operations, by command name; empty: the program's own (tests).
  std::shared_ptr<const ::orvek::commands::StandIns> stand_ins;
  // What the diagnostic report takes from the shell (versions, folders, clipboard, dialogs).
  std::shared_ptr<const diagnostics::ReportShell> diagnostics;
  // The one event subscription slot ("subscribe").
  std::shared_ptr<Subscription> subscription;
  // The windows by label ("open_settings", "close_settings").
  std::shared_ptr<WindowShell> windows;
  // The shell's file dialogs (the pickers, the preset import and export); they outlive the handler.
  shell::Dialogs* dialogs = nullptr;
  // Every body the handler runs; empty: `builtin_bodies()`.
  std::shared_ptr<const CommandBodies> bodies;
};

// Takes the call (true) when its name has a row and a body; then the call is answered, now or by its task.
bool invoke_handler(const std::shared_ptr<const CommandContext>& context, shell::Invocation& invocation);

shell::InvokeHandler make_invoke_handler(CommandContext context);

}  // namespace orvek::desktop::commands
