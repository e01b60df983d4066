/*
 * Five task bodies that act on the shell's windows, its file dialogs and a page's event channel.
 * Each first checks that the context objects it needs are there and ends early if one is missing.
 * The pickers open a dialog, suspend until it replies and share answer_path for the result. The
 * settings bodies look the window up afresh on each call, so no handle is kept between calls.
 */
#include "desktop/commands/page_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "base/invariant.h"
#include "base/log.h"
#include "desktop/app_events.h"
#include "desktop/commands/subscription.h"

namespace orvek::desktop::commands {

namespace {

// ---- subscribe ----

// The pump's failure to deliver shows in the next send, so a page that went away ends its pump one event later.
Task<void> subscribe(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state") || !call.has(ctx->subscription, "subscription")) co_return;
  // The channel is taken from the invocation by its key, so the JSON value itself goes unused.
  std::optional<std::shared_ptr<shell::Channel>> channel =
      call.arg(0, [&call](const json::Value&) { return call.invocation().channel("onEvent"); });
  if (!channel) co_return;
  // Taken before the slot's lock: the engine lock is never held together with it.
  app::ops::EventReceivers receivers = app::ops::subscribe(*ctx->state);
  // The runtime is dereferenced unchecked because the dispatcher starts a task body only when it
  // has one.
  ctx->subscription->replace(*ctx->runtime, std::move(receivers), page_event_channel(std::move(*channel)),
                             call.invocation().window());
  // Answered last, so a page that sees the null already has its subscription in the slot.
  call.resolve_null();
}

// ---- pickers ----

void answer_path(Call& call, const std::optional<std::optional<std::string>>& picked) {
  // A dialog that went away without an answer counts as cancelled.
  if (picked && *picked) call.invocation().resolve(json::Value(**picked));
  else call.resolve_null();
}

Task<void> pick_cu8_file(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->dialogs, "dialogs")) co_return;
  shell::OpenFileOptions options;
  options.filters.push_back({std::string(kCu8FilterName), {"*.cu8"}});
  shell::PathAnswer answer = ctx->dialogs->open_file(std::move(options));
  // A named local rather than a temporary inside the co_await, which g++ 12 may destroy twice.
  Task<std::optional<std::optional<std::string>>> waiting = answer.wait();
  // A chosen "/rec/a.cu8" is answered as that string; a cancelled dialog leaves the inner optional
  // empty and answers null.
  answer_path(call, co_await std::move(waiting));
}

Task<void> pick_output_dir(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->dialogs, "dialogs")) co_return;
  shell::PathAnswer answer = ctx->dialogs->pick_folder({});
  Task<std::optional<std::optional<std::string>>> waiting = answer.wait();
  answer_path(call, co_await std::move(waiting));
}

// ---- the settings window ----

Task<void> open_settings(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->windows, "windows")) co_return;
  // A window that is already open is brought forward instead of a second one being made.
  if (std::optional<SettingsWindow> window = find_settings_window(*ctx->windows)) {
    (void)window->unminimize();  // a window that is not minimised, or a shell that cannot say, still gets focus
    if (auto focused = window->focus(); !focused) call.reject_text(focused.error());
    else call.resolve_null();
    co_return;
  }
  if (auto made = ctx->windows->create_window(settings_window_config()); !made) {
    log::error(kCommandsLogTarget, "設定のウィンドウを開けなかった: {}", made.error());
    call.reject_text(made.error());
    co_return;
  }
  log::info(kCommandsLogTarget, "{}", kSettingsOpenedText);
  call.resolve_null();
}

Task<void> close_settings(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->windows, "windows")) co_return;
  // No open window counts as success, so closing twice answers null both times.
  if (std::optional<SettingsWindow> window = find_settings_window(*ctx->windows)) {
    if (auto closed = window->close(); !closed) {
      call.reject_text(closed.error());
      co_return;
    }
  }
  call.resolve_null();
}

}  // namespace

shell::WindowConfig settings_window_config() {
  return shell::WindowConfig{.label = std::string(kSettingsWindowLabel),
                             .title = "設定 — Orvekタイプ列車無線受信",
                             .page = "index.html",
                             .width = 1000,
                             .height = 820,
                             .min_width = 640,
                             .min_height = 420};
}

// Being task bodies, these are rejected by the dispatcher when the context has no runtime.
void add_page_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"subscribe", subscribe},
      {"pick_cu8_file", pick_cu8_file},
      {"pick_output_dir", pick_output_dir},
      {"open_settings", open_settings},
      {"close_settings", close_settings},
  };
  // A refused row is a broken invariant, not skipped, so no command goes missing silently.
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
