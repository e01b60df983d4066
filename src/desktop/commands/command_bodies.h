#pragma once
// The bodies the dispatcher runs, by command name. A body is registered under a name of the command table and
// with the table's way of running: inline bodies run on the main thread inside the dispatcher; task bodies are
// coroutines on the shell's runtime (a task + pool body puts its work on the runtime's blocking pool itself).
// Other parts of the program add their bodies to the built-in ones before the handler is made.

#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/task.h"
#include "desktop/commands/command_call.h"
#include "desktop/commands/dispatcher.h"

namespace orvek::desktop::commands {

using InlineBody = std::function<void(const CommandContext&, Call&)>;
// The call lives as long as the body's coroutine; the context is shared with it.
using TaskBody = std::function<Task<void>(std::shared_ptr<const CommandContext>, Call&)>;

// The row of that name when the desktop offers it, or nullptr.
const registry::Command* find_desktop_command(std::string_view name);

class CommandBodies {
 public:
  // Refused for a name outside the table, a body of the wrong kind for the row, or a name that has a body.
  std::expected<void, std::string> add_inline(std::string_view name, InlineBody body);
  std::expected<void, std::string> add_task(std::string_view name, TaskBody body);
  // Replaces a registered body of the same kind (tests put stand-ins in place of built-in bodies).
  std::expected<void, std::string> replace_task(std::string_view name, TaskBody body);

  using Body = std::variant<InlineBody, TaskBody>;
  const Body* find(std::string_view name) const;
  // The body of a row of the command table, found by the row's place.
  const Body* find(const registry::Command& row) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  std::expected<void, std::string> add(std::string_view name, Body body, bool replace);
  // One slot per row of the table, in the table's order.
  std::vector<std::optional<Body>> bodies_ = std::vector<std::optional<Body>>(registry::command_table().size());
};

// Every body of the program.
CommandBodies builtin_bodies();
// The inline commands: those of the command table's rows with shared work, and the desktop's own fixed answers.
void add_core_bodies(CommandBodies& bodies);
// The command table's rows with shared work, inline and task ones (receivers, devices, presets, files, tuning).
void add_shared_inline_bodies(CommandBodies& bodies);
void add_shared_task_bodies(CommandBodies& bodies);
// The audio feed with its two task commands.
void add_audio_bodies(CommandBodies& bodies);
// The web console's settings and status.
void add_web_console_bodies(CommandBodies& bodies);
// The diagnostic report's copy and save (desktop/diagnostics).
void add_diagnostics_bodies(CommandBodies& bodies);
// The settings window's preset file dialogs and the voice recordings' bytes.
void add_query_bodies(CommandBodies& bodies);

// Runs job() on the runtime's blocking pool and awaits it; a job that broke off rejects the call with the
// runtime's description and gives nothing.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> on_pool(const CommandContext& ctx, Call& call, F job) {
  using R = std::invoke_result_t<F&>;
  JoinHandle<R> handle = spawn_blocking(ctx.runtime->blocking(), std::move(job));
  Task<Outcome<R>> joining = handle.join();
  Outcome<R> outcome = co_await std::move(joining);
  if (!outcome) {
    call.reject_text(outcome.error().description());
    co_return std::nullopt;
  }
  co_return std::optional<R>(std::move(*outcome));
}

}  // namespace orvek::desktop::commands
