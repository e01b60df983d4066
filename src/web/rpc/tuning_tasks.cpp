/*
 * Puts the voice-tuning jobs into the method table. The read takes its copy straight from the
 * store, while the other three pass through app::tuning and return its value or error text.
 */
#include "web/rpc/tuning_tasks.h"

#include <mutex>
#include <utility>

#include "app_core/app_state.h"
#include "app_core/tuning.h"

namespace orvek::web {

audio_dsp::Params rpc_get_voice_tuning_task(app::AppState& state) {
  engine::VoiceTuningStore& store = *state.voice_tuning();
  std::lock_guard lock(store.lock);
  // The return value is built before the guard unlocks, so a writer holding the same lock cannot
  // change it halfway.
  return store.params;
}

std::expected<void, std::string> rpc_set_voice_tuning_task(app::AppState& state, SetVoiceTuning p) {
  return app::tuning::set_voice_tuning(*state.voice_tuning(), p.params);
}

std::expected<void, std::string> rpc_clear_channel_gains_task(app::AppState& state) {
  return app::tuning::clear_channel_gains(*state.voice_tuning());
}

std::expected<app::PreviewResult, std::string> rpc_tuning_preview_task(app::AppState& state, TuningPreview p) {
  // The job owns its parameter record, so the request can be moved on.
  return app::tuning::preview(state, std::move(p.req));
}

void add_tuning_tasks(RpcTasks& t) {
  t.get_voice_tuning = rpc_get_voice_tuning_task;
  t.set_voice_tuning = rpc_set_voice_tuning_task;
  t.clear_channel_gains = rpc_clear_channel_gains_task;
  t.tuning_preview = rpc_tuning_preview_task;
}

}  // namespace orvek::web
