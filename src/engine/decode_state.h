#pragma once
// What a session's decode thread owns: one `DecodeState` with one `ChannelState` per monitored channel, the
// reception-quality books per channel, the minute statistics' accumulator, the voice path and the hand-off to the
// recorder. `update_channels` keeps the channel list in step with the monitored ids.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "config/preset.h"
#include "core/tavel/datalink/data_tables.h"
#include "engine/channel_loop.h"
#include "engine/channel_voice.h"
#include "engine/constellation_watch.h"
#include "engine/replay_clock.h"
#include "engine/session_shared.h"
#include "engine/stats_lines.h"
#include "engine/writer_error.h"

namespace orvek::engine {

inline constexpr std::string_view kWorkerTarget = "orvek_engine::worker";

// ---- reception quality ----

// Frames expected per 40 ms slot, in sixteenths of a frame.
inline constexpr std::uint64_t kUplinkWeight = 0;
inline constexpr std::uint64_t kDataWeight = 14;
inline constexpr std::uint64_t kSlotWeight = 16;  // downlink common and voice channels: one frame every slot

struct QualityCounters {
  std::uint64_t weight = 0;     // fixed when the entry is made; survives a restart
  std::uint64_t expected = 0;   // sixteenths of a frame
  std::uint64_t verified = 0;
  std::uint64_t frames = 0;
  std::uint64_t sync_full = 0;
  bool operator==(const QualityCounters&) const = default;
};

// By channel id, byte-wise ascending: the order of the rx_quality event.
using ReceptionQuality = std::map<std::string, QualityCounters, std::less<>>;

std::uint64_t quality_weight(const config::Channel& channel);

// Removes every entry whose id is not one of `ids`.
void retain_quality_channels(ReceptionQuality& quality, std::span<const std::string> ids);

// ---- minute statistics: the accumulator the decode thread feeds ----

struct ReceptionStats {
  std::string radio;
  config::OutputConfig output;
  std::shared_ptr<const SessionClock> clock;
  ZonedTime period_start;  // on a whole minute
  std::map<std::string, ChannelCounters, std::less<>> channels;
  std::uint64_t dropped_base = 0;
  std::uint64_t overflow_base = 0;
  std::uint64_t clipped_now = 0;
  std::uint64_t counted_now = 0;
  std::uint64_t clipped_base = 0;
  std::uint64_t counted_base = 0;
  bool gain_valid = false;
  float gain_db_min = 0.0f;
  float gain_db_max = 0.0f;
  float queue_fill_max = 0.0f;
};

// A period starting at the clock's current minute, everything else empty.
ReceptionStats make_reception_stats(std::string radio, config::OutputConfig output,
                                    std::shared_ptr<const SessionClock> clock);

// Adds n sixteenths to the channel's expected frames, making its counters when missing; n = 0 makes nothing.
void add_stat_count(ReceptionStats& stats, std::string_view channel_id, std::uint64_t n);

// Once per block: the queue fill (a fill that is not a number is ignored), the source's clip counters and the
// gain in use (NaN: none) as the input status shows them.
void note_block(ReceptionStats& stats, float queue_fill, const InputStatus& input);

// ---- the state ----

class DecodeState;

// What the decode thread hands its results and periodic books to: the output recorder (JSON-lines files, WAV,
// TCP sink, events) and the statistics file. All calls come from the decode thread.
class DecodeSteps {
 public:
  virtual ~DecodeSteps() = default;
  // One pass of one channel, in channel order.
  virtual void write_outputs(DecodeState& state, const std::string& id, const std::string& name,
                             ChannelOutput& output) = 0;
  // After each block: the recorder's per-file line counters go back to 0 once a second has passed since their last
  // reset or one has reached 64; `force` restarts them regardless (the flush).
  virtual void reset_line_counters(DecodeState& state, bool force) = 0;
  // After each block and each empty wait: voice segment timers and quiet WAV files.
  virtual void channel_housekeeping(DecodeState& state) = 0;
  // Writes the statistics when the minute has turned (`flush_now`: the current period at once).
  virtual std::vector<WriterError> stats_tick(DecodeState& state, std::uint64_t dropped, std::uint64_t overflow,
                                              bool flush_now) = 0;
  virtual std::vector<WriterError> close_all_wav(DecodeState& state) = 0;
};

// Until the recorder is built: each pass's records are counted into the quality and statistics books and
// published as frame, data and audio events; of the files only the minute statistics are written.
class EventSteps final : public DecodeSteps {
 public:
  void write_outputs(DecodeState& state, const std::string& id, const std::string& name,
                     ChannelOutput& output) override;
  void reset_line_counters(DecodeState&, bool) override {}
  void channel_housekeeping(DecodeState& state) override;
  std::vector<WriterError> stats_tick(DecodeState& state, std::uint64_t dropped, std::uint64_t overflow,
                                      bool flush_now) override;
  std::vector<WriterError> close_all_wav(DecodeState&) override { return {}; }
};

// One decode pass of a channel (the per-channel decode loop); called from several workers at once.
using ChannelPass = std::function<ChannelOutput(ChannelState& channel, const ZonedTime& now, bool force)>;
// The air-interface decoder through the per-channel decode loop.
ChannelOutput tavel_pass(ChannelState& channel, const ZonedTime& now, bool force);

// What the decode thread is built with besides its session's inputs.
struct DecodeOptions {
  std::function<std::unique_ptr<DecodeSteps>()> steps;  // empty: the output recorder
  ChannelPass pass;                                     // empty: tavel_pass
  MonotonicClock* monotonic = &real_monotonic_clock();  // the once-a-second reports
  std::size_t worker_stack = 0;                         // 0: the platform's default
  std::size_t decode_slots = 0;  // passes decoding at once; 0: the cores the decode thread may run on
};

class DecodeState {
 public:
  explicit DecodeState(SessionShared session) : shared(std::move(session)) {}

  std::string radio_id;
  SessionShared shared;
  std::unique_ptr<DecodeSteps> steps;
  config::OutputConfig output;
  ReceptionStats stats;
  std::vector<ChannelState> channels;
  std::shared_ptr<const std::vector<config::Channel>> preset_channels;
  std::shared_ptr<const datalink::TableSet> tables;
  std::shared_ptr<const SessionClock> clock;
  std::shared_ptr<ConstellationWatch> constellation_watch;
  ChannelVoiceContext voice;  // the voice tuning store and the per-channel voice processing states
  ReceptionQuality quality;
  std::shared_ptr<ReplayClock> playback_position;          // a recorded file only
  std::shared_ptr<std::atomic<std::uint64_t>> last_voice;  // session clock ms of the newest voice frame
  std::uint64_t center_hz = 0;
  double sample_rate = 0.0;
  ChannelPass pass;
  MonotonicClock* monotonic = nullptr;
  std::size_t worker_stack = 0;
  std::size_t decode_slots = 1;
  std::vector<int> decode_cpus;  // one per slot when the slots are the decode thread's processors, else none
};

// A channel that may be monitored at all: known, not the uplink of a voice channel, at least 10 kHz from the
// centre and at least 75 kHz inside the band edge (the offset taken in f64, the rate saturated to u32).
bool channel_in_window(const config::Channel& channel, std::uint64_t center_hz, double sample_rate);

// Brings `channels` and `quality` in line with `ids`: voice segments of leaving channels ended, leaving channels
// dropped (the rest keep their state and order), new ones appended in list order (unusable ids skipped with a
// warning). The channelizer's refusal of the receiver's rate comes back as its message; the channels built
// before it stay.
std::expected<void, std::string> update_channels(DecodeState& state, std::span<const std::string> ids);

// ---- counting rules of the recorder ----

// Before a pass's records: weight × slots to the channel's expected frames, in the quality books and the
// statistics (0 to both when the channel has no quality entry).
void count_pass(DecodeState& state, std::string_view channel_id, std::uint32_t slots);
// One frame record: frames, verified and sync_full (quality); frames, received and verified (statistics).
void count_frame(DecodeState& state, std::string_view channel_id, const FrameRecord& record);

// The rx_quality event of the quality books and the input status.
void emit_rx_quality(DecodeState& state);

}  // namespace orvek::engine
