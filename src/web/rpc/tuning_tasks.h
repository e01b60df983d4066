#pragma once
// The jobs of the voice-tuning methods: reading the store's settings, and the three tuning operations of the
// application core, whose values they hand on unchanged.

#include <expected>
#include <string>

#include "app_core/tuning_preview.h"
#include "audio_dsp/denoise.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/params.h"

namespace orvek::web {

// A copy of the current (always sanitised) settings, taken under the store's lock; the learned gains stay out.
audio_dsp::Params rpc_get_voice_tuning_task(app::AppState& state);
std::expected<void, std::string> rpc_set_voice_tuning_task(app::AppState& state, SetVoiceTuning p);
std::expected<void, std::string> rpc_clear_channel_gains_task(app::AppState& state);
std::expected<app::PreviewResult, std::string> rpc_tuning_preview_task(app::AppState& state, TuningPreview p);

void add_tuning_tasks(RpcTasks& tasks);

}  // namespace orvek::web
