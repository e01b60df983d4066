// The output folder as the page browses it: the catalogue of recognised files, JSON-lines files read in pages of
// whole lines, a voice recording's bytes for playback, and the calls of a business day. Each reads files on the
// blocking pool and holds no lock of its own.

#include <cstdint>
#include <utility>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/files.h"
#include "base/invariant.h"
#include "desktop/commands/query_bodies.h"
#include "web/rpc/replies.h"

namespace orvek::desktop::commands {

namespace {

using State = std::shared_ptr<app::AppState>;

Task<void> list_output_files(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  auto listing = on_pool_or_aborted(*ctx, call, [state = State(ctx->state)] { return app::files::list_output_files(*state); });
  std::optional<std::vector<app::OutputFile>> files = co_await std::move(listing);
  if (files) answer(call, web::reply_output_files(*files));
}

Task<void> read_jsonl(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> name = call.text(0);
  if (!name) co_return;
  std::optional<std::uint64_t> offset = call.integer(1);
  if (!offset) co_return;
  std::optional<std::uint64_t> max_bytes = call.integer(2);
  if (!max_bytes) co_return;
  auto reading = on_pool_or_aborted(*ctx, call, [state = State(ctx->state), name = std::move(*name), offset = *offset,
                                                 max_bytes = *max_bytes] {
    return app::files::read_jsonl(*state, name, offset, max_bytes);
  });
  std::optional<std::expected<app::JsonlChunk, std::string>> chunk = co_await std::move(reading);
  if (chunk) answer(call, web::reply_jsonl_chunk(*chunk));
}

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

Task<void> list_calls(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> day = call.text(0);
  if (!day) co_return;
  std::optional<bool> replay = call.boolean(1);
  if (!replay) co_return;
  auto listing = on_pool_or_aborted(*ctx, call, [state = State(ctx->state), day = std::move(*day), replay = *replay] {
    return app::files::list_calls(*state, day, replay);
  });
  std::optional<std::vector<app::CallRecord>> calls = co_await std::move(listing);
  if (calls) answer(call, web::reply_calls(*calls));
}

}  // namespace

void add_output_file_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"list_output_files", list_output_files},
      {"read_jsonl", read_jsonl},
      {"read_wav", read_wav},
      {"list_calls", list_calls},
  };
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
