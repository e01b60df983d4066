// The inline commands that answer from the application core on the main thread: library status, the fixed
// answers, the version, the constellation lease, receiver states, presets, the configuration file and voice
// tuning. The replies are the web console's writers of the same records; only the road differs (a rejection
// here where the console answers 422).

#include <mutex>
#include <string>
#include <utility>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "app_core/tuning.h"
#include "base/invariant.h"
#include "base/version.h"
#include "config/read.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/update/commands/update_commands.h"
#include "desktop/commands/page_commands.h"
#include "engine/voice_tuning.h"
#include "sdr/soapy/ffi.h"
#include "web/rpc/params.h"
#include "web/rpc/replies.h"

namespace orvek::desktop::commands {

namespace {

app::SoapyStatus soapy_library_status() {
  auto lib = sdr::soapy_library();
  if (lib) return {app::SoapyStatus::Loaded{(*lib)->lib_version, (*lib)->abi_version, (*lib)->path}};
  if (const auto* failed = std::get_if<sdr::SoapyLoadError::Failed>(&lib.error().kind))
    return {app::SoapyStatus::Error{failed->message}};
  return {app::SoapyStatus::NotFound{}};
}

void soapy_status(const CommandContext& ctx, Call& call) {
  answer(call, web::reply_soapy_status(ctx.soapy_status ? ctx.soapy_status() : soapy_library_status()));
}

void storage_access(const CommandContext&, Call& call) { call.resolve_json(R"({"needed":false,"granted":true})"); }

void request_storage_access(const CommandContext&, Call& call) { call.resolve_null(); }

// Read and dropped: the page's other platforms raise the audio thread's priority with it.
void audio_priority(const CommandContext&, Call& call) {
  if (!call.boolean(0)) return;
  call.resolve_null();
}

void app_version(const CommandContext&, Call& call) { answer(call, web::reply_text(kProgramVersion, 200)); }

void watch_constellation(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  app::ops::watch_constellation(*ctx.state);
  call.resolve_null();
}

void states(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  const std::vector<engine::RadioStateEntry> entries = app::ops::states(*ctx.state);
  answer(call, web::reply_states(entries));
}

void get_presets(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  answer(call, web::reply_presets(app::ops::get_presets(*ctx.state)));
}

void load_config_cmd(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  answer(call, web::reply_config(app::ops::load_config(*ctx.state)));
}

void save_config_cmd(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  auto config = call.arg(0, [](const json::Value& v) { return config::read_app_config(v, kCommandRead); });
  if (!config) return;
  answer(call, web::reply_config_result(app::ops::save_config(*ctx.state, std::move(*config))));
}

void get_voice_tuning(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  const auto& store = ctx.state->voice_tuning();
  audio_dsp::Params params;
  {
    std::lock_guard lock(store->lock);
    params = store->params;
  }
  answer(call, web::reply_voice_tuning(params));
}

void tuning_preview(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.state, "state")) return;
  auto req = call.arg(0, [](const json::Value& v) { return web::read_preview_request(v, kCommandRead); });
  if (!req) return;
  answer(call, web::reply_tuning_preview(app::tuning::preview(*ctx.state, std::move(*req))));
}

}  // namespace

void add_core_bodies(CommandBodies& b) {
  const std::pair<std::string_view, InlineBody> rows[] = {
      {"soapy_status", soapy_status},
      {"storage_access", storage_access},
      {"request_storage_access", request_storage_access},
      {"audio_priority", audio_priority},
      {"app_version", app_version},
      {"watch_constellation", watch_constellation},
      {"states", states},
      {"get_presets", get_presets},
      {"load_config_cmd", load_config_cmd},
      {"save_config_cmd", save_config_cmd},
      {"get_voice_tuning", get_voice_tuning},
      {"tuning_preview", tuning_preview},
  };
  for (const auto& [name, body] : rows) {
    auto added = b.add_inline(name, body);
    if (!added) broken_invariant(added.error());
  }
}

CommandBodies builtin_bodies() {
  CommandBodies b;
  add_core_bodies(b);
  add_audio_bodies(b);
  add_receiver_bodies(b);
  add_web_console_bodies(b);
  add_update_bodies(b);
  add_diagnostics_bodies(b);
  add_query_bodies(b);
  add_page_bodies(b);
  return b;
}

}  // namespace orvek::desktop::commands
