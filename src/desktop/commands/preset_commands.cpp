// The preset editor's file commands: importing a chosen file, the open dialog, and exporting through the save
// dialog. The dialogs are awaited in the body; an import refused answers the coded object as a JSON value.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/state.h"
#include "base/atomic_file.h"
#include "base/invariant.h"
#include "base/json/parse.h"
#include "base/os_error.h"
#include "base/read_file.h"
#include "base/unicode.h"
#include "config/preset.h"
#include "desktop/commands/query_bodies.h"
#include "commands/replies.h"

namespace orvek::desktop::commands {

namespace {

namespace fs = std::filesystem;

// The one filter of both preset dialogs.
std::vector<shell::FileFilter> preset_filters() { return {shell::FileFilter{"プリセット", {"*.toml"}}}; }

// The whole file as UTF-8 text; otherwise "{path}: {reason}" with the system's text, or the decoder's for bytes
// that are not UTF-8.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto text = read_file_bytes(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path, read_error_os_text(text.error())));
  if (!json::valid_utf8(*text)) return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path));
  return std::move(*text);
}

app::ImportError invalid(std::string message) { return app::ImportError{app::ImportError::Invalid{std::move(message)}}; }

Task<void> import_preset(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> path = call.text(0);
  if (!path) co_return;
  std::optional<bool> overwrite = call.boolean(1);
  if (!overwrite) co_return;
  std::expected<std::string, std::string> text = read_utf8_file(*path);
  if (!text) {
    answer(call, registry::reply_import_preset(std::unexpected(invalid(std::move(text.error())))));
    co_return;
  }
  const std::string file_name = utf8_lossy(fs::path(*path).filename().native());
  answer(call, registry::reply_import_preset(app::state::import_preset_text(*ctx->state, file_name, *text, *overwrite)));
}

Task<void> pick_preset_file(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->dialogs, "app")) co_return;
  shell::PathAnswer chosen = ctx->dialogs->open_file({.title = {}, .filters = preset_filters()});
  Task<std::optional<std::optional<std::string>>> waiting = chosen.wait();
  std::optional<std::optional<std::string>> path = co_await std::move(waiting);
  if (path && *path) call.invocation().resolve(json::Value(utf8_lossy(**path)));
  else call.resolve_null();
}

Task<void> export_preset(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state") || !call.has(ctx->dialogs, "app")) co_return;
  std::optional<std::string> id = call.text(0);
  if (!id) co_return;
  // Only the existence is checked under the lock; the preset may change while the dialog is open, which the
  // file read then reports.
  const std::optional<std::string> refused = ctx->state->with_presets([&](app::PresetSlot& slot) -> std::optional<std::string> {
    if (!slot) return slot.error();
    for (const config::Preset& p : slot->presets)
      if (p.id == *id) return std::nullopt;
    return fmt::format(fmt::runtime(app::state::kPresetNotFound), *id);
  });
  if (refused) {
    call.reject_text(*refused);
    co_return;
  }
  shell::PathAnswer chosen =
      ctx->dialogs->save_file({.title = {}, .file_name = *id + ".toml", .filters = preset_filters()});
  Task<std::optional<std::optional<std::string>>> waiting = chosen.wait();
  std::optional<std::optional<std::string>> path = co_await std::move(waiting);
  if (!path || !*path) {
    call.invocation().resolve(json::Value(false));
    co_return;
  }
  std::expected<std::string, std::string> bytes = app::state::read_preset_file(*ctx->state, *id);
  if (!bytes) {
    call.reject_text(bytes.error());
    co_return;
  }
  if (auto written = write_file_atomic(**path, *bytes); !written) {
    call.reject_text(fmt::format("{}: {}", **path, written.error()));
    co_return;
  }
  call.invocation().resolve(json::Value(true));
}

}  // namespace

void add_preset_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"import_preset", import_preset},
      {"pick_preset_file", pick_preset_file},
      {"export_preset", export_preset},
  };
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
