// The commands that change and drive the receivers: a whole configuration, a patch of one receiver, restarting
// one or stopping all, the manual IQ recording and a recording's playback. Each reads its keys in the table's
// order, runs one operation of the application core (its engine work one job on the blocking pool under the
// engine lock) and answers with the console's writer of the same outcome: null, or a rejection carrying the
// engine's message or the configuration error list. An engine job that broke off ends the body with
// EngineOpPanic, which the dispatcher answers with its fixed text.

#include <optional>
#include <string>
#include <utility>

#include "app_core/app_state.h"
#include "base/invariant.h"
#include "config/read.h"
#include "desktop/commands/command_bodies.h"
#include "web/rpc/receiver_tasks.h"

namespace orvek::desktop::commands {

namespace {

BlockingPool& pool_of(const CommandContext& ctx) { return ctx.runtime->blocking(); }

// Named locals throughout: g++ 12 destroys some temporaries of a co_await expression twice.
Task<void> reply_with(Call& call, Task<web::RpcReply> work) {
  web::RpcReply reply = co_await std::move(work);
  answer(call, std::move(reply));
}

Task<void> apply_config(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  auto config = call.arg(0, [](const json::Value& v) { return config::deserialize_app_config(v, kCommandRead); });
  if (!config) co_return;
  Task<void> replying = reply_with(call, web::apply_config_work(ctx->state, pool_of(*ctx), std::move(*config)));
  co_await std::move(replying);
}

Task<void> apply_patch(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  web::ApplyPatch patch;
  std::optional<std::string> id = call.text(0);
  if (!id) co_return;
  patch.radio_id = std::move(*id);
  auto monitored = call.text_list_or_null(1);
  if (!monitored) co_return;
  patch.monitored = std::move(*monitored);
  auto gain = call.arg(2, [](const json::Value& v) -> json::ReadResult<std::optional<config::GainConfig>> {
    if (v.is_null()) return std::optional<config::GainConfig>();
    auto g = config::deserialize_gain_config(v, kCommandRead);
    if (!g) return std::unexpected(std::move(g.error()));
    return std::optional<config::GainConfig>(std::move(*g));
  });
  if (!gain) co_return;
  patch.gain = std::move(*gain);
  auto gain_auto = call.bool_or_null(3);
  if (!gain_auto) co_return;
  patch.gain_auto = *gain_auto;
  Task<void> replying = reply_with(call, web::apply_patch_work(ctx->state, pool_of(*ctx), std::move(patch)));
  co_await std::move(replying);
}

Task<void> restart_radio(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> id = call.text(0);
  if (!id) co_return;
  Task<void> replying = reply_with(call, web::restart_radio_work(ctx->state, pool_of(*ctx), std::move(*id)));
  co_await std::move(replying);
}

Task<void> stop_all(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  Task<void> replying = reply_with(call, web::stop_all_work(ctx->state, pool_of(*ctx)));
  co_await std::move(replying);
}

Task<void> set_iq_recording(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> id = call.text(0);
  if (!id) co_return;
  std::optional<bool> on = call.boolean(1);
  if (!on) co_return;
  web::SetIqRecording params{std::move(*id), *on};
  Task<void> replying = reply_with(call, web::set_iq_recording_work(ctx->state, pool_of(*ctx), std::move(params)));
  co_await std::move(replying);
}

Task<void> cu8_control(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> id = call.text(0);
  if (!id) co_return;
  auto command = call.arg(1, [](const json::Value& v) { return config::deserialize_cu8_command(v, kCommandRead); });
  if (!command) co_return;
  web::Cu8Control params{std::move(*id), std::move(*command)};
  Task<void> replying = reply_with(call, web::cu8_control_work(ctx->state, pool_of(*ctx), std::move(params)));
  co_await std::move(replying);
}

}  // namespace

void add_receiver_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"apply_config", apply_config},   {"apply_patch", apply_patch},
      {"restart_radio", restart_radio}, {"stop_all", stop_all},
      {"set_iq_recording", set_iq_recording}, {"cu8_control", cu8_control},
  };
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
