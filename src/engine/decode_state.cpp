/*
 * Holds the books and channel list behind a decode thread. update_channels builds a ChannelState
 * per usable id and gives it a quality entry; tavel_pass then turns a channel's buffered samples
 * into a ChannelOutput, and EventSteps::write_outputs counts that output and sends it on as
 * events. Each pass feeds two books: the quality counters, which exist for monitored channels, and
 * the minute statistics, which make their entries on demand. Expected frames are kept in
 * sixteenths in both, so fractional rates add up exactly.
 */
#include "engine/decode_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/platform/random.h"
#include "core/dsp/channelizer.h"
#include "engine/stats_tick.h"

namespace orvek::engine {

namespace {

constexpr double kMinCentreDistanceHz = 10000.0;
constexpr double kBandEdgeMarginHz = 75000.0;

bool listed(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Casting a double outside the target's range is undefined in C++, so the ends are handled first:
// NaN, zero and negatives give 0, and 4294967295 or more gives the maximum. Between them the
// fraction is cut, 2.9 becoming 2.
std::uint32_t saturating_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

ChannelCounters& stat_entry(ReceptionStats& stats, std::string_view id) {
  auto it = stats.channels.find(id);
  if (it == stats.channels.end()) it = stats.channels.emplace(std::string(id), ChannelCounters{}).first;
  return it->second;
}

}  // namespace

// Direction is tested before kind, so an uplink data channel weighs 0 and not 14.
std::uint64_t quality_weight(const config::Channel& channel) {
  if (channel.direction == config::Direction::Up) return kUplinkWeight;
  return channel.kind == config::ChannelKind::Data ? kDataWeight : kSlotWeight;
}

void retain_quality_channels(ReceptionQuality& quality, std::span<const std::string> ids) {
  std::erase_if(quality, [&](const auto& entry) { return !listed(ids, entry.first); });
}

ReceptionStats make_reception_stats(std::string radio, config::OutputConfig output,
                                    std::shared_ptr<const SessionClock> clock) {
  ReceptionStats s;
  s.radio = std::move(radio);
  s.output = std::move(output);
  // The clock must be read here, because the next statement moves the pointer away. Without a
  // clock the period starts at a default ZonedTime.
  s.period_start = clock ? clock->now().truncated_to_minute() : ZonedTime{};
  s.clock = std::move(clock);
  return s;
}

void add_stat_count(ReceptionStats& stats, std::string_view channel_id, std::uint64_t n) {
  if (n == 0) return;
  stat_entry(stats, channel_id).expected += n;
}

void note_block(ReceptionStats& stats, float queue_fill, const InputStatus& input) {
  // The NaN test keeps a meaningless fill from reaching the running maximum.
  if (!std::isnan(queue_fill)) stats.queue_fill_max = std::max(stats.queue_fill_max, queue_fill);
  // These are the source's running totals, so they replace the previous value instead of being
  // added to it.
  stats.clipped_now = input.clipped.load(std::memory_order_relaxed);
  stats.counted_now = input.samples.load(std::memory_order_relaxed);
  const float g = input.gain_db.load(std::memory_order_relaxed);
  if (std::isnan(g)) return;
  if (stats.gain_valid) {
    stats.gain_db_min = std::min(stats.gain_db_min, g);
    stats.gain_db_max = std::max(stats.gain_db_max, g);
  } else {
    // The first reading sets both ends; otherwise the initial 0 would stay as a false minimum or
    // maximum. Readings of 30 and then 25 leave 25 and 30.
    stats.gain_db_min = stats.gain_db_max = g;
    stats.gain_valid = true;
  }
}

ChannelOutput tavel_pass(ChannelState& channel, const ZonedTime& now, bool force) {
  TavelDecoder decoder;
  // Without a watch the pass runs with no hooks, and its output carries no constellation.
  if (!channel.constellation_watch) return decode_channel_loop(channel, now, force, decoder);
  std::optional<Constellation> measured;
  LoopHooks hooks;
  // Called for downlink channels with the rescue on only.
  hooks.constellation = [&](std::span<const tavel::Sample> window, std::span<const BurstView> bursts) {
    if (!constellation_wanted(channel.constellation_watch.get(), true, channel.rescue_allowed, bursts,
                              std::chrono::steady_clock::now()))
      return;
    // The window must lie inside channel.output.buffer, since its start is found by pointer
    // subtraction. A window starting at sample 4000 gives a base of buffer_offset + 1000.
    const std::uint64_t first = static_cast<std::uint64_t>(window.data() - channel.output.buffer.data());
    const std::uint64_t base = first / 4 + channel.output.buffer_offset;
    const ConstellationChannel view{channel.radio_id, channel.channel.id, channel.channel_seed, channel.passes,
                                    channel.output.buffer};
    // A later measurement in the same pass replaces an earlier one, so at most one leaves with the
    // output.
    measured = measure_constellation(view, channel.constellation_until, window, base, bursts);
  };
  ChannelOutput out = decode_channel_loop(channel, now, force, decoder, hooks);
  out.constellation = std::move(measured);
  return out;
}

bool channel_in_window(const config::Channel& channel, std::uint64_t center_hz, double sample_rate) {
  if (channel.kind == config::ChannelKind::Voice && channel.direction == config::Direction::Up) return false;
  const double offset = std::fabs(static_cast<double>(channel.freq_hz) - static_cast<double>(center_hz));
  // At a rate of 2400000 the limit is 1200000 - 75000 = 1125000 Hz. A rate below 150000 makes the
  // limit negative and shuts out every channel. Offsets of exactly 10000 Hz or exactly the limit
  // are accepted.
  const double limit = static_cast<double>(saturating_u32(sample_rate)) * 0.5 - kBandEdgeMarginHz;
  return !(offset < kMinCentreDistanceHz) && !(offset > limit);
}

std::expected<void, std::string> update_channels(DecodeState& s, std::span<const std::string> ids) {
  // 1. Voice segments of the channels that leave.
  std::vector<std::string> leaving;
  // The ids are gathered first, so that the map is not being walked while finish_channel_voice is
  // handed the whole voice context.
  for (const auto& [id, voice] : s.voice.states)
    if (!listed(ids, id)) leaving.push_back(id);
  for (const std::string& id : leaving) finish_channel_voice(s.voice, id);

  // 2.
  std::erase_if(s.channels, [&](const ChannelState& c) { return !listed(ids, c.channel.id); });

  // 3.
  std::expected<void, std::string> result;
  const std::uint64_t period = dsp::decode_interval_for_rate(s.sample_rate);
  for (const std::string& id : ids) {
    // This keeps a running channel's state untouched, and it also makes a repeated id harmless:
    // the second one finds the channel the first one added.
    if (std::any_of(s.channels.begin(), s.channels.end(), [&](const ChannelState& c) { return c.channel.id == id; }))
      continue;
    const config::Channel* found = nullptr;
    if (s.preset_channels)
      for (const config::Channel& c : *s.preset_channels)
        if (c.id == id) {
          found = &c;
          break;
        }
    if (!found || !channel_in_window(*found, s.center_hz, s.sample_rate)) {
      log::warn(kWorkerTarget, "{}: チャンネル {} は監視できない（未知・音声波の上り・窓外）", s.radio_id, id);
      continue;
    }
    // Both frequencies become double before the subtraction; as unsigned integers, a channel below
    // the centre would wrap round to a huge offset.
    const double offset = static_cast<double>(found->freq_hz) - static_cast<double>(s.center_hz);
    auto channelizer = dsp::build_channelizer(static_cast<float>(offset), static_cast<float>(s.sample_rate));
    if (!channelizer) {
      // A property of the receiver's rate: every other channel would be refused the same way.
      result = std::unexpected(std::move(channelizer.error().message));
      break;
    }
    ChannelState c = make_channel_state(s.radio_id, *found, s.tables, period);
    c.channelizer = std::move(*channelizer);
    c.constellation_watch = s.constellation_watch;
    std::array<std::uint8_t, 8> seed{};
    // If the system gives no random bytes, the seed from make_channel_state stays.
    if (platform::os_random(seed)) std::memcpy(&c.channel_seed, seed.data(), seed.size());
    s.channels.push_back(std::move(c));
  }

  // 4.
  std::vector<std::string> kept;
  // The quality books follow the channels that were really built, not the requested ids, so a
  // skipped or refused id has no entry. This step also runs after a refusal. Entries that stay
  // keep their counts, and the statistics are left alone.
  kept.reserve(s.channels.size());
  for (const ChannelState& c : s.channels) kept.push_back(c.channel.id);
  retain_quality_channels(s.quality, kept);
  for (const ChannelState& c : s.channels)
    if (!s.quality.contains(c.channel.id)) s.quality.emplace(c.channel.id, QualityCounters{quality_weight(c.channel)});
  return result;
}

void count_pass(DecodeState& s, std::string_view channel_id, std::uint32_t slots) {
  auto it = s.quality.find(channel_id);
  // A data channel over 25 slots adds 14 * 25 = 350 sixteenths.
  const std::uint64_t n = it == s.quality.end() ? 0 : it->second.weight * slots;
  if (it != s.quality.end()) it->second.expected += n;
  add_stat_count(s.stats, channel_id, n);
}

void count_frame(DecodeState& s, std::string_view channel_id, const FrameRecord& r) {
  // Idle and silence frames count as verified even without fec_bits.
  const bool verified = r.fec_bits.has_value() || r.kind == FrameKind::Idle || r.kind == FrameKind::Silence;
  const bool sync_full = r.kind != FrameKind::Noise && r.kind != FrameKind::Unknown && r.midamble >= 1.0f;
  // A missing entry is not created here, so a frame cannot bring a dropped channel back into the
  // quality books; the statistics still count it.
  if (auto it = s.quality.find(channel_id); it != s.quality.end()) {
    it->second.frames += 1;
    it->second.verified += verified ? 1 : 0;
    it->second.sync_full += sync_full ? 1 : 0;
  }
  ChannelCounters& st = stat_entry(s.stats, channel_id);
  st.frames += 1;
  st.received += sync_full ? 1 : 0;
  st.verified += verified ? 1 : 0;
}

void emit_rx_quality(DecodeState& s) {
  RxQualityEvent e;
  e.radio_id = s.radio_id;
  e.channels.reserve(s.quality.size());
  // The shift turns sixteenths into whole frames, 350 giving 21. The remainder stays in the book
  // and counts towards the next event.
  for (const auto& [id, q] : s.quality) e.channels.push_back(ChannelQuality{id, q.expected >> 4, q.verified, q.frames, q.sync_full});
  if (s.shared.input) e.input = s.shared.input->report();
  (void)s.shared.events.send(EngineEvent{std::move(e)});
}

void EventSteps::write_outputs(DecodeState& s, const std::string& id, const std::string& name, ChannelOutput& out) {
  count_pass(s, id, out.slots_elapsed);
  for (FrameRecord& r : out.frames) {
    // Counting and the voice check read the record, so both must come before the send that moves
    // it out.
    count_frame(s, id, r);
    // A time before the epoch is raised to 0, as a negative value would become enormous when made
    // unsigned.
    if (r.kind == FrameKind::Voice && s.last_voice && s.clock)
      s.last_voice->store(static_cast<std::uint64_t>(std::max<std::int64_t>(s.clock->now().unix_millis(), 0)));
    (void)s.shared.events.send(EngineEvent{FrameEvent{s.radio_id, id, std::move(r)}});
  }
  for (DataRecord& r : out.data) {
    stat_entry(s.stats, id).events += 1;
    (void)s.shared.events.send(EngineEvent{DataEvent{s.radio_id, id, std::move(r)}});
  }
  if (!out.pcm.empty()) process_channel_voice(s.voice, id, name, out.pcm);
  if (out.constellation)
    (void)s.shared.events.send(EngineEvent{ConstellationEvent{s.radio_id, id, std::move(out.constellation->points),
                                                              out.constellation->evm,
                                                              std::move(out.constellation->eq_points),
                                                              out.constellation->eq_evm}});
  if (out.grid_carried) stat_entry(s.stats, id).grid_carried += 1;
}

// No WAV files without the recorder.
void EventSteps::channel_housekeeping(DecodeState& s) { engine::channel_housekeeping(s); }

std::vector<WriterError> EventSteps::stats_tick(DecodeState& s, std::uint64_t dropped, std::uint64_t overflow,
                                                bool flush_now) {
  // The namespace qualifier is needed: a bare stats_tick would find this member function first and
  // not the free one.
  return engine::stats_tick(s, dropped, overflow, flush_now);
}

}  // namespace orvek::engine
