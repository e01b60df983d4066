#pragma once
// The settings window's commands that the command table leaves to the desktop: the preset files through the
// dialogs and the voice recordings' bytes; and the pool runner the shared task bodies use too.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "desktop/commands/command_bodies.h"

namespace orvek::desktop::commands {

// What a file or tuning command answers when its job on the blocking pool broke off.
inline constexpr std::string_view kJobAborted = "処理が中断しました: {}";

// Runs job() on the blocking pool; a job that broke off rejects the call with "処理が中断しました: {description}"
// and gives nothing.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> on_pool_or_aborted(const CommandContext& ctx, Call& call, F job) {
  using R = std::invoke_result_t<F&>;
  JoinHandle<R> handle = spawn_blocking(ctx.runtime->blocking(), std::move(job));
  Task<Outcome<R>> joining = handle.join();
  Outcome<R> outcome = co_await std::move(joining);
  if (!outcome) {
    call.reject_text(fmt::format(fmt::runtime(kJobAborted), outcome.error().description()));
    co_return std::nullopt;
  }
  co_return std::optional<R>(std::move(*outcome));
}

void add_preset_bodies(CommandBodies& bodies);
void add_output_file_bodies(CommandBodies& bodies);

}  // namespace orvek::desktop::commands
