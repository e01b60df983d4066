#pragma once
// One decode pass of a monitored channel: the last 4 s of its baseband through the air-interface decoder, the
// bursts that are new reported once each (a burst near the window's end that may still change is held for the
// next pass), voice slots through the speech decoder, and frame and data records of what was reported.
//
// Positions are in units of 4 channel samples (9600 per second); a slot is 384 units. The channelizer fills the
// channel's output buffer and calls the pass every few blocks (`ChannelDecodeLoop` binds it); the channel's last
// pass at the end of a stream runs with `force`, which reports everything left.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/preset.h"
#include "core/dsp/channelizer.h"
#include "core/dsp/handover.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/datalink/data_tables.h"
#include "core/tavel/datalink/ingest.h"
#include "core/tavel/decode.h"
#include "engine/burst_view.h"
#include "engine/constellation.h"
#include "engine/constellation_watch.h"
#include "engine/records.h"
#include "engine/voice_assembly.h"
#include "qx_celp/stream.h"

namespace orvek::engine {

inline constexpr std::uint64_t kUnitsPerSecond = 9600;
inline constexpr std::uint32_t kInitialQuietBlocks = 13;
inline constexpr std::size_t kSlotCacheSize = 6;

// What the decoder found in one window: bursts with positions relative to its first sample.
struct DecodedWindow {
  std::vector<BurstView> bursts;
  bool regridded = false;  // decoded along a carried slot grid
};

// The air-interface decoder as the pass calls it; tests script it.
class BurstDecoder {
 public:
  virtual ~BurstDecoder() = default;
  // Uplink channels.
  virtual DecodedWindow decode_step(std::span<const tavel::Sample> window) = 0;
  // Downlink channels without the equaliser rescue.
  virtual DecodedWindow decode_span(std::span<const tavel::Sample> window) = 0;
  // Downlink channels with it.
  virtual DecodedWindow decode_span_mlse(std::span<const tavel::Sample> window, const tavel::RescueOptions& options,
                                         std::uint64_t start, const tavel::SlotPhaseHint& hint) = 0;
};

// The real decoder.
class TavelDecoder final : public BurstDecoder {
 public:
  DecodedWindow decode_step(std::span<const tavel::Sample> window) override;
  DecodedWindow decode_span(std::span<const tavel::Sample> window) override;
  DecodedWindow decode_span_mlse(std::span<const tavel::Sample> window, const tavel::RescueOptions& options,
                                 std::uint64_t start, const tavel::SlotPhaseHint& hint) override;
};

struct CachedSlot {
  std::uint64_t position = 0;
  std::vector<std::uint8_t> bits;
};

// What a monitored channel keeps from pass to pass.
struct ChannelState {
  std::string radio_id;
  config::Channel channel;
  dsp::Channelizer channelizer;  // built by the decode thread's channel set; tools feed the buffer themselves
  dsp::ChannelOutput output;     // the channel's samples; output.buffer_offset is the first sample's position
  std::uint64_t seen_total = 0;  // output.output_total at the end of the last pass
  std::uint64_t passes = 0;
  double pass_cpu_seconds = 0.0;  // the CPU time of its last pass, which orders the passes waiting for a core

  bool rescue_allowed = true;  // the equaliser rescue; switched off when the receiver sheds load
  // Idle throttle: counted in passes; the carrier flags are the spectrum's.
  std::uint32_t quiet_blocks = kInitialQuietBlocks;
  bool carrier_measured = false;
  bool carrier_present = false;
  bool decoded_this_block = false;

  std::uint64_t slot_count_end = 0;  // elapsed-slot counter, units
  std::uint64_t slot_count_rem = 0;

  std::uint64_t emitted_until = 0;  // bursts before this position have been reported
  std::optional<std::uint64_t> last_activity;  // downlink: the newest reported burst that was not noise
  std::vector<BurstView> held;                 // held back by the last pass
  std::vector<CachedSlot> slot_cache;          // recent slots, for the link block that ends in the next one

  std::optional<datalink::DatalinkState> datalink;  // data and common channels
  std::optional<std::uint64_t> last_ingest;
  std::int64_t grid_correction = 0;

  std::optional<qxcelp::McelpDecoder> speech;  // voice channels and downlink common channels
  VoiceAssembly voice;

  // The constellation view's lease (none: never measured), the newest burst already in an equaliser cloud, and
  // a random value fixed when the state is built, which keeps the thinned clouds of two channels apart.
  std::shared_ptr<const ConstellationWatch> constellation_watch;
  std::uint64_t constellation_until = 0;
  std::uint64_t channel_seed = 0;

  // The samples of the uncounted new output since the last pass.
  std::uint64_t new_samples() const { return output.output_total - seen_total; }
};

// A channel's state as monitoring starts: a data link for data and common channels (with the tables), a speech
// decoder for voice channels and downlink common channels. `decode_interval`: blocks per pass.
ChannelState make_channel_state(std::string radio_id, const config::Channel& channel,
                                std::shared_ptr<const datalink::TableSet> tables, std::uint64_t decode_interval);

// Appends channel samples (38400 S/s) as the channelizer does.
void append_channel_samples(ChannelState& state, std::span<const tavel::Sample> samples);

// Result of one pass. Everything empty, zero or false when the pass did nothing.
struct ChannelOutput {
  std::vector<FrameRecord> frames;  // one per reported burst, in position order
  std::vector<DataRecord> data;     // data-link messages and unknown-frame notes, in order produced
  std::vector<std::int16_t> pcm;    // speech of this pass, 8000 samples/s
  std::uint32_t slots_elapsed = 0;  // whole slots of air time since the last pass (downlink)
  bool grid_carried = false;        // the bursts were decoded along a carried slot grid
  std::optional<Constellation> constellation;  // measured while a viewer holds the lease
};

// One reported burst as the pass saw it, for tools that print every burst.
struct ReportedBurst {
  const BurstView& burst;           // absolute position
  const tavel::LinkBlock* link;     // the link block ending in this slot, when it verified
  const VoiceVerdict* voice;        // channels with speech only
  const ZonedTime& time;            // the burst's time, as its records carry it
};

struct LoopHooks {
  // Downlink with the rescue on, when the pass found a burst that is not noise: the window and its bursts with
  // positions relative to it. The constellation measurement runs here.
  std::function<void(std::span<const tavel::Sample>, std::span<const BurstView>)> constellation;
  // Every reported burst, in order, after its records were built.
  std::function<void(const ReportedBurst&)> reported;
};

ChannelOutput decode_channel_loop(ChannelState& state, const ZonedTime& now, bool force, BurstDecoder& decoder,
                                  const LoopHooks& hooks = {});

// The pass as the channelizer's hand-over calls it.
struct ChannelDecodeLoop {
  ChannelState& state;
  BurstDecoder& decoder;
  ZonedTime now;
  const LoopHooks* hooks = nullptr;
  ChannelOutput operator()(bool force) {
    return hooks ? decode_channel_loop(state, now, force, decoder, *hooks)
                 : decode_channel_loop(state, now, force, decoder);
  }
};
static_assert(dsp::DecodeLoop<ChannelDecodeLoop>);

// The burst time `now` less the air time from `position` to `reference` (none when it lies after it).
ZonedTime burst_time(const ZonedTime& now, std::uint64_t reference, std::uint64_t position);

}  // namespace orvek::engine
