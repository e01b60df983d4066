#pragma once
// The session's decode thread "orvek-decode-{id}": it takes the reader's blocks and markers and the engine's
// commands (commands first), runs every monitored channel of a block on its own short-lived worker, records the
// outputs in channel order, switches the equaliser rescue off while the block queue is half full, makes up the
// expected frames of blocks lost before the queue, reports Running about once a second, and flushes every channel
// when the session ends and after a seek or the end of a recording. A worker that fails ends the thread with the
// session in Error.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "engine/decode_state.h"
#include "engine/session.h"

namespace orvek::engine {

class ChannelWorkers;

// Each unit of the dropped count stands for one lost block of this many samples.
inline constexpr double kLostBlockSamples = 262144.0;
inline constexpr double kSlotsPerSecond = 25.0;
inline constexpr float kShedFill = 0.5f;     // the rescue goes off at this fill or more (and at a NaN fill)
inline constexpr float kResumeFill = 0.125f;  // and on again at this fill or less

// The load-shedding switch: the next state for a block's queue fill, logging each change once.
bool next_rescue_state(bool enabled, float fill, const std::string& radio_id);

// The expected slots that lost blocks stood for, with the fraction carried to the next loss.
struct SlotDebt {
  double debt = 0.0;
  // d more blocks lost at `sample_rate`: the whole slots to count now.
  std::uint32_t add_lost(std::uint64_t d, double sample_rate);
};

// The thread body that spawn_session starts.
void run_decode_coordinator(DecodeThreadSetup setup, const DecodeOptions& options = {});

// The state as run_decode_coordinator builds it, before any channel exists.
DecodeState make_decode_state(DecodeThreadSetup& setup, const DecodeOptions& options);

// The loop; returns when the thread is to end (always after finish_decoding).
void decode_coordinator_loop(DecodeState& state, Receiver<sdr::ReaderMessage>& blocks,
                             Receiver<SessionCommand>& commands, std::uint64_t queue_capacity,
                             BlockPool* spent = nullptr);

// One worker's job: the block through the channel's channelizer, which every decode period runs the pass.
ChannelOutput decode_worker_main(ChannelState& channel, std::span<const std::complex<float>> block,
                                 const ZonedTime& time, const ChannelPass& pass);

// The flush: every channelizer drained and decoded once more with force, the outputs recorded, voice segments
// ended, the line counters restarted, the statistics written and the WAV files closed. With `workers`, the
// channels are flushed on them side by side (one each, as a block is decoded), else one after the other here.
void handle_channel_output(DecodeState& state, ChannelWorkers* workers = nullptr);
// Flush, rx_quality, then Idle with queue fill 0 unless the session is in Error.
void finish_decoding(DecodeState& state, ChannelWorkers* workers = nullptr);
// Flush, rx_quality, quality counters zeroed (weights kept), the playback position set when asked, and every
// channel rebuilt fresh from the same ids. The channelizer's refusal comes back as its message.
std::expected<void, std::string> restart_channels(DecodeState& state, bool set_position, std::uint64_t position,
                                                 ChannelWorkers* workers = nullptr);

}  // namespace orvek::engine
