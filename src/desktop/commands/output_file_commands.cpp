// A voice recording's bytes for playback, read on the blocking pool; the shell answers them as binary, which the
// console's road has no form for (it serves the file as a download).

#include <cstdint>
#include <utility>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/files.h"
#include "base/invariant.h"
#include "desktop/commands/query_bodies.h"

namespace orvek::desktop::commands {

namespace {

using State = std::shared_ptr<app::AppState>;

// The bytes go back as they are, header included, as the shell's binary answer.
Task<void> read_wav(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> name = call.text(0);
  if (!name) co_return;
  auto reading = on_pool_or_aborted(*ctx, call, [state = State(ctx->state), name = std::move(*name)] {
    return app::files::read_wav(*state, name);
  });
  std::optional<std::expected<std::string, std::string>> bytes = co_await std::move(reading);
  if (!bytes) co_return;
  if (!*bytes) {
    call.reject_text(bytes->error());
    co_return;
  }
  call.invocation().resolve_bytes(std::vector<std::uint8_t>((*bytes)->begin(), (*bytes)->end()));
}

}  // namespace

void add_output_file_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"read_wav", read_wav},
  };
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
