#include "engine/channel_voice.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/channel_file_name.h"

namespace orvek::engine {

namespace {

ChannelVoiceState* find_state(ChannelVoiceContext& ctx, const std::string& channel_id) {
  auto it = ctx.states.find(channel_id);
  return it == ctx.states.end() ? nullptr : &it->second;
}

audio_dsp::Params copy_params(VoiceTuningStore& store) {
  std::lock_guard lock(store.lock);
  return store.params;
}

std::vector<std::int16_t> drain(ChannelVoiceState& st) {
  const std::vector<std::int16_t> zeros(kChainDrain, 0);
  auto tail = audio_dsp::denoise_process(st.processor, zeros);
  audio_dsp::reset_voice_processor(st.processor.denoiser);
  return tail;
}

}  // namespace

void emit_voice_audio(ChannelVoiceContext& ctx, const std::string& channel_id, std::vector<std::int16_t> samples) {
  const std::uint64_t seq = ++ctx.audio_sequence[channel_id];
  if (ctx.sink) ctx.sink(AudioEvent{ctx.radio_id, channel_id, std::move(samples), seq});
}

void flush_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id) {
  ChannelVoiceState* st = find_state(ctx, channel_id);
  if (!st) return;
  st->pending = false;
  emit_voice_audio(ctx, channel_id, drain(*st));
}

void restart_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id, std::int64_t now_us) {
  ChannelVoiceState* st = find_state(ctx, channel_id);
  if (!st) return;
  if (st->pending) flush_channel_voice(ctx, channel_id);
  st->last_voice_us = st->audio_end_us = now_us;
}

void finish_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id) {
  ChannelVoiceState* st = find_state(ctx, channel_id);
  if (!st || !st->active) return;
  const bool was_pending = st->pending;
  st->active = st->pending = false;
  auto tail = drain(*st);
  const auto& vp = st->processor;
  const bool learned = vp.params.auto_ && std::uint64_t{vp.blocks_above_gate} * 20 >= kLearnBlocks * 20;
  const float gain = vp.gain_db_state;
  if (was_pending) emit_voice_audio(ctx, channel_id, std::move(tail));
  if (learned && !st->gain_key.empty() && std::isfinite(gain) && ctx.store)
    record_channel_gain(*ctx.store, st->gain_key, gain);
}

void process_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id, std::string_view channel_name,
                           std::span<const std::int16_t> batch) {
  const std::int64_t now = to_micros(ctx.clock->now());
  if (ChannelVoiceState* st = find_state(ctx, channel_id); st && st->active && now < st->last_voice_us)
    restart_channel_voice(ctx, channel_id, now);

  VoiceTuningStore& store = *ctx.store;
  const std::uint64_t generation = store.generation.load();
  auto it = ctx.states.find(channel_id);
  if (it == ctx.states.end()) {
    ChannelVoiceState fresh;
    fresh.processor = audio_dsp::new_voice_processor(copy_params(store));
    fresh.params_generation = generation;
    fresh.last_voice_us = fresh.audio_end_us = now;
    it = ctx.states.emplace(channel_id, std::move(fresh)).first;
  }
  ChannelVoiceState& st = it->second;
  if (st.params_generation != generation) {
    audio_dsp::apply_voice_params(st.processor, audio_dsp::sanitize_voice_params(copy_params(store)), false);
    st.params_generation = generation;
  }

  std::int64_t start = 0;
  if (st.active) {
    start = std::max(st.audio_end_us, now);
  } else {
    st.gain_key = channel_file_name(channel_name);
    audio_dsp::seed_gain_control(st.processor, channel_start_gain(store, channel_name, st.processor.agc_max_boost_db));
    st.active = true;
    start = now;
  }
  st.pending = true;
  st.last_voice_us = now;
  st.audio_end_us = start + static_cast<std::int64_t>(batch.size()) * 1'000'000 / 8000;

  emit_voice_audio(ctx, channel_id, audio_dsp::denoise_process(st.processor, batch));
  // No flush right after the batch: on a live-paced stream that pushed a drained tail out after every batch and
  // restarted the noise reducer, inserting 256 samples per batch. Pauses are flushed by the timing step.
}

void voice_timing_step(ChannelVoiceContext& ctx) {
  const std::int64_t now = to_micros(ctx.clock->now());
  for (auto& [id, st] : ctx.states) {
    if (!st.active) continue;
    if (now < st.last_voice_us) {
      restart_channel_voice(ctx, id, now);
    } else if (now - st.last_voice_us > kSegmentSilenceUs - 1) {
      finish_channel_voice(ctx, id);
    } else if (st.pending && now - st.audio_end_us >= kFlushPauseUs) {
      flush_channel_voice(ctx, id);
    }
  }
}

}  // namespace orvek::engine
