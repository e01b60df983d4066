/*
 * Puts voice settings and learned gains into the shared store, and runs preview audio through
 * chains kept by session name. A preview call checks its limits, copies the settings, then finds
 * or builds its chain, brings it up to date, processes the chunk and reads the meters. The
 * sessions' map and order list hold the same names and must change together, because eviction
 * takes its victim from the front of the list.
 */
#include "app_core/tuning.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace orvek::app::tuning {

namespace {

std::size_t utf8_chars(std::string_view s) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): E3 81 82 is three bytes but one
  // character.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

audio_dsp::Params current_params(engine::VoiceTuningStore& store) {
  std::lock_guard lock(store.lock);
  return store.params;
}

// A fresh chain for the settings, its gain control started where the channel voice path would start it.
audio_dsp::VoiceProcessor new_chain(engine::VoiceTuningStore& store, const audio_dsp::Params& params,
                                    const std::optional<std::string>& channel) {
  audio_dsp::VoiceProcessor chain = audio_dsp::new_voice_processor(params);
  // Without a channel no gain is learned: 12 dB within the limits, as new_voice_processor already seeded it.
  const float g = channel ? engine::channel_start_gain(store, *channel, chain.agc_max_boost_db) : chain.gain_db_state;
  audio_dsp::seed_gain_control(chain, g);
  return chain;
}

}  // namespace

std::expected<void, std::string> set_voice_tuning(engine::VoiceTuningStore& store, const audio_dsp::Params& params) {
  return engine::set_voice_params(store, params);
}

std::expected<void, std::string> clear_channel_gains(engine::VoiceTuningStore& store) {
  std::lock_guard lock(store.lock);
  const engine::ChannelGains none;
  // The lock is held from this write to the clear below, so no other holder of it can change the
  // settings or gains in between.
  if (auto saved = engine::save_voice_tuning(store.file_path, none, store.params); !saved) return saved;
  store.channel_gains.clear();
  return {};
}

std::expected<PreviewResult, std::string> preview(AppState& state, PreviewRequest request) {
  if (request.pcm.size() > kMaxPreviewSamples)
    return std::unexpected(fmt::format("pcm は {} サンプルまでです", kMaxPreviewSamples));
  if (utf8_chars(request.session) > kMaxSessionNameChars)
    return std::unexpected(fmt::format("session の名前は {} 文字までです", kMaxSessionNameChars));

  engine::VoiceTuningStore& store = *state.voice_tuning();
  // The store's lock is released again before the sessions lock is asked for; holding on to it
  // would reverse the lock order.
  const audio_dsp::Params params = current_params(store);

  return state.with_preview_sessions([&](PreviewSessions& sessions) -> std::expected<PreviewResult, std::string> {
    auto it = sessions.chains.find(request.session);
    if (request.reset || it == sessions.chains.end()) {
      if (it != sessions.chains.end()) sessions.chains.erase(it);
      // The old entry goes before the count is checked, so resetting one of four sessions leaves
      // three and evicts nobody.
      std::erase(sessions.order, request.session);
      while (sessions.order.size() >= kMaxPreviewSessions) {
        sessions.chains.erase(sessions.order.front());
        sessions.order.pop_front();
      }
      it = sessions.chains.emplace(request.session, new_chain(store, params, request.channel)).first;
      sessions.order.push_back(request.session);
    }
    audio_dsp::VoiceProcessor& chain = it->second;

    // Settings changed since the chain's last chunk reach it now; unchanged ones cost nothing.
    audio_dsp::apply_voice_params(chain, audio_dsp::sanitize_voice_params(params), false);
    std::vector<std::int16_t> out = audio_dsp::denoise_process(chain, request.pcm);
    if (request.last) {
      static constexpr std::array<std::int16_t, kPreviewTailSamples> kZeros{};
      // The tail is written after the chunk's own output: a last chunk of 8000 samples gives 8256.
      const std::size_t played = out.size();
      out.resize(played + kZeros.size());
      audio_dsp::denoise_process(chain, kZeros, std::span<std::int16_t>(out).subspan(played));
      audio_dsp::reset_voice_processor(chain.denoiser);
    }

    PreviewResult result;
    result.pcm = request.bypass ? std::move(request.pcm) : std::move(out);
    // Under bypass the meters still describe the processed sound. They change only when a
    // 160-sample block ends, so a short chunk may return the earlier values.
    result.input_db = chain.input_db;
    result.gain_db = chain.gain_db;
    result.output_db = chain.output_db;
    return result;
  });
}

}  // namespace orvek::app::tuning
