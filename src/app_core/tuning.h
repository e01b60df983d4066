#pragma once
// The voice-tuning operations the desktop and the web console share: replacing the settings, clearing the learned
// per-channel gains, and the preview, which runs the page's speech through a named clean-up chain that keeps its
// state from one chunk to the next.
//
// Lock order: the preview sessions lock before the store's lock, never the other way round.

#include <cstddef>
#include <expected>
#include <string>

#include "app_core/app_state.h"
#include "app_core/tuning_preview.h"
#include "audio_dsp/denoise.h"
#include "engine/voice_tuning.h"

namespace orvek::app::tuning {

// Samples one preview call takes (a second of speech), characters of a session name, chains kept at a time, and
// the zeros that push out what a chain still holds at the end of a piece.
inline constexpr std::size_t kMaxPreviewSamples = 8000;
inline constexpr std::size_t kMaxSessionNameChars = 64;
inline constexpr std::size_t kMaxPreviewSessions = 4;
inline constexpr std::size_t kPreviewTailSamples = 256;

// Stores the settings sanitised (the generation rises only when something differs) and writes
// "voice_tuning.json" under the store's lock. A failed write keeps the new settings in memory.
std::expected<void, std::string> set_voice_tuning(engine::VoiceTuningStore& store, const audio_dsp::Params& params);

// Drops every learned gain, but only once the file without them is written: a failed write keeps them in use.
std::expected<void, std::string> clear_channel_gains(engine::VoiceTuningStore& store);

// One chunk through the request's session. A new session (or reset) starts from the current settings with its gain
// seeded as the channel voice path seeds it; with five sessions the oldest made goes, whatever its last use. With
// `last` the chain's delay is flushed with zeros and its frame stage reset (the session stays); with `bypass`
// the request's own samples come back while the chain still runs. Never changes the store.
std::expected<PreviewResult, std::string> preview(AppState& state, PreviewRequest request);

}  // namespace orvek::app::tuning
