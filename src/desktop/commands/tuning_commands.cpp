// The voice clean-up settings: replacing the twelve values, and forgetting the gains learned per channel. Both
// write "voice_tuning.json" on the blocking pool and answer null or the write's failure text.

#include <utility>

#include "app_core/app_state.h"
#include "app_core/tuning.h"
#include "base/invariant.h"
#include "desktop/commands/query_bodies.h"
#include "engine/voice_tuning.h"
#include "web/rpc/replies.h"

namespace orvek::desktop::commands {

namespace {

Task<void> set_voice_tuning(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  // The reader turns the JSON argument into typed values before any work is queued, so a rejected
  // argument leaves the stored settings untouched.
  std::optional<audio_dsp::Params> params =
      call.arg(0, [](const json::Value& v) { return engine::read_voice_tuning(v, kCommandRead); });
  if (!params) co_return;
  // The job captures the store handle and the values by copy, so it refers to nothing in this
  // coroutine's frame while it runs on the pool.
  auto setting = on_pool_or_aborted(*ctx, call, [store = ctx->state->voice_tuning(), p = *params] {
    return app::tuning::set_voice_tuning(*store, p);
  });
  // Two layers of result: the outer optional is empty when the job broke off, and then nothing is
  // answered here; the inner expected carries the outcome of the write.
  std::optional<std::expected<void, std::string>> outcome = co_await std::move(setting);
  if (outcome) answer(call, web::reply_unit_or_message(*outcome));
}

Task<void> clear_channel_gains(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  auto clearing = on_pool_or_aborted(*ctx, call, [store = ctx->state->voice_tuning()] {
    return app::tuning::clear_channel_gains(*store);
  });
  // Read as in set_voice_tuning: no outer value means no reply from this body.
  std::optional<std::expected<void, std::string>> outcome = co_await std::move(clearing);
  if (outcome) answer(call, web::reply_unit_or_message(*outcome));
}

}  // namespace

void add_tuning_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"set_voice_tuning", set_voice_tuning},
      {"clear_channel_gains", clear_channel_gains},
  };
  // A row that cannot be added is treated as a programming error, not as a runtime failure.
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
