#pragma once
// Per-channel voice path of a radio's decode thread: decoded speech batches through one clean-up chain per
// channel, published as numbered audio events, grouped into segments that start from the channel's learned gain
// and teach it a new one when they end.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_dsp/denoise.h"
#include "base/clock.h"
#include "engine/voice_tuning.h"

namespace orvek::engine {

inline std::int64_t to_micros(const ZonedTime& t) { return t.unix_micros(); }

struct AudioEvent {
  std::string radio_id;
  std::string channel_id;
  std::vector<std::int16_t> samples;  // 8000 samples/s
  std::uint64_t sequence = 0;         // per channel, from 1
};
// The engine's broadcast sender; with no subscriber the event is simply dropped.
using AudioEventSink = std::function<void(AudioEvent&&)>;

inline constexpr std::size_t kChainDrain = audio_dsp::kChainDelay;
inline constexpr std::int64_t kFlushPauseUs = 200'000;
inline constexpr std::int64_t kSegmentSilenceUs = 5'000'000;
inline constexpr std::uint32_t kLearnBlocks = 25;  // 500 ms above the gate

struct ChannelVoiceState {
  audio_dsp::VoiceProcessor processor;
  std::string gain_key;  // file-name form of the channel name, taken when a segment opens
  std::uint64_t params_generation = 0;
  std::int64_t last_voice_us = 0;
  std::int64_t audio_end_us = 0;
  bool active = false;
  bool pending = false;  // audio emitted since the chain's tail was last pushed out
};

// What the voice path needs of a radio's decode context; owned and driven by that radio's decode thread.
struct ChannelVoiceContext {
  std::string radio_id;
  AudioEventSink sink;
  std::shared_ptr<const SessionClock> clock;
  std::shared_ptr<VoiceTuningStore> store;
  std::map<std::string, ChannelVoiceState> states;     // kept until the context ends
  std::map<std::string, std::uint64_t> audio_sequence;  // never reset
};

// One decoded batch of a voice channel: clean up and publish.
void process_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id, std::string_view channel_name,
                           std::span<const std::int16_t> batch);
void emit_voice_audio(ChannelVoiceContext& ctx, const std::string& channel_id, std::vector<std::int16_t> samples);
// Pushes the chain's delayed tail out (the segment stays open).
void flush_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id);
// Ends the open segment: tail emitted when pending, learned gain recorded.
void finish_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id);
// The clock moved backwards: re-anchor the channel's times to `now_us`.
void restart_channel_voice(ChannelVoiceContext& ctx, const std::string& channel_id, std::int64_t now_us);
// The decode thread's periodic step over every active channel.
void voice_timing_step(ChannelVoiceContext& ctx);

}  // namespace orvek::engine
