/*
 * Takes the output of a decoded block and spreads it over files, TCP sink, events, counters and
 * the voice path. `write_outputs` does this in a fixed order and moves the records into their
 * events last, so `out` is used up afterwards. Each JSON line is built in the shared `line_`,
 * which `write_line` then reads, so a line must be written before the next is built. Write
 * failures met there are published at once, while `stats_tick` and `close_all_wav` hand theirs
 * back to the caller.
 */
#include "engine/output_recorder.h"

#include <algorithm>
#include <utility>

#include "engine/stats_tick.h"

namespace orvek::engine {
namespace {

constexpr auto kLineCountEvery = std::chrono::seconds(1);

// Finds the channel's counters, adding a fresh entry at first mention; `try_emplace` leaves an
// existing entry's counts alone.
ChannelCounters& stat_entry(ReceptionStats& stats, std::string_view ch) {
  return stats.channels.try_emplace(std::string(ch)).first->second;
}

// Does nothing without a clock or a place to store the time. A time before 1970 is stored as 0,
// since a negative value would turn into a huge unsigned one.
void stamp_last_voice(DecodeState& s) {
  if (!s.last_voice || !s.clock) return;
  s.last_voice->store(static_cast<std::uint64_t>(std::max<std::int64_t>(s.clock->now().unix_millis(), 0)));
}

// No error means no event. The span points at the local `error`, so it is valid only during the
// call.
void report(DecodeState& s, std::optional<WriterError> error) {
  if (error) report_writer_error(s.shared.events, std::span<const WriterError>(&*error, 1));
}

}  // namespace

// `jsonl_` is declared before `wav_` and so copies `clock` before `wav_` moves it away. Swapping
// the two declarations in the class would leave `jsonl_` with a null clock.
RecorderSteps::RecorderSteps(const config::OutputConfig& output, std::shared_ptr<const SessionClock> clock,
                             std::shared_ptr<TcpSinkSlot> tcp_sink, RecorderSeams seams)
    : write_frames_(output.write_frames),
      write_events_(output.write_events),
      jsonl_(output.dir, output.day_boundary_hour, clock, std::move(seams.lines)),
      wav_(output.dir, output.write_audio, output.day_boundary_hour, std::move(clock), std::move(seams.wav)),
      tcp_sink_(std::move(tcp_sink)) {
  line_.reserve(512);
}

std::uint64_t RecorderSteps::line_count(std::string_view file_key, JsonlKind kind) const {
  auto it = line_counts_.find(file_key);
  return it == line_counts_.end() ? 0 : it->second[static_cast<std::size_t>(kind)];
}

// The enum value is the index into the pair of counts: Frames 0, Events 1. A third kind would need
// a larger array. The 64th count for one file and kind only sets the flag; the counts go back to
// zero in the next `reset_line_counters`.
void RecorderSteps::count_line(std::string_view file_key, JsonlKind kind) {
  auto it = line_counts_.find(file_key);
  if (it == line_counts_.end()) it = line_counts_.emplace(std::string(file_key), std::array<std::uint64_t, 2>{}).first;
  if (++it->second[static_cast<std::size_t>(kind)] >= kLineCountLimit) line_limit_reached_ = true;
}

// The line is in `line_`.
void RecorderSteps::write_line(DecodeState& s, std::string_view file_key, JsonlKind kind, bool to_file) {
  if (to_file) {
    if (auto e = jsonl_.append_line(file_key, kind, line_)) report(s, std::move(e));
    else count_line(file_key, kind);
  }
  if (tcp_sink_) forward_to_tcp_sink(*tcp_sink_, to_string(kind), line_);
}

void RecorderSteps::write_outputs(DecodeState& s, const std::string& id, const std::string& name,
                                  ChannelOutput& out) {
  // 1. Expected frames, 2. the grid-carried pass.
  count_pass(s, id, out.slots_elapsed);
  if (out.grid_carried) stat_entry(s.stats, id).grid_carried += 1;

  // 3. Frames: a line only when a file or the sink takes it; counts and events whatever the switches.
  const bool sink_frames = tcp_sink_ && tcp_sink_takes_kind(*tcp_sink_, "frames");
  for (FrameRecord& r : out.frames) {
    // Formatting is skipped when nobody takes the line. With only the sink interested,
    // `write_line` gets `to_file` false and leaves the file and its count alone.
    if (write_frames_ || sink_frames) {
      frames_line(line_, r);
      write_line(s, name, JsonlKind::Frames, write_frames_);
    }
    count_frame(s, r.ch, r);
    if (r.kind == FrameKind::Voice) stamp_last_voice(s);
    // The record is moved into the event, so everything that reads it has to come before this
    // point, and the channel is copied out first.
    std::string ch = r.ch;
    (void)s.shared.events.send(EngineEvent{FrameEvent{s.radio_id, std::move(ch), std::move(r)}});
  }

  // 4. Decoded messages.
  const bool sink_events = tcp_sink_ && tcp_sink_takes_kind(*tcp_sink_, "events");
  for (DataRecord& r : out.data) {
    if (write_events_ || sink_events) {
      events_line(line_, r);
      write_line(s, name, JsonlKind::Events, write_events_);
    }
    stat_entry(s.stats, r.ch).events += 1;
    std::string ch = r.ch;
    (void)s.shared.events.send(EngineEvent{DataEvent{s.radio_id, std::move(ch), std::move(r)}});
  }

  // 5. Voice: the WAV file as switched, then the clean-up chain and the audio event in any case.
  if (!out.pcm.empty()) {
    // The switch is read for each block: with audio writing off, the channel's WAV file is closed
    // instead of extended.
    report(s, wav_.write_audio() ? wav_.append_voice(name, out.pcm) : wav_.close_wav(name));
    stamp_last_voice(s);
    process_channel_voice(s.voice, id, name, out.pcm);
  }

  // 6.
  if (out.constellation)
    (void)s.shared.events.send(EngineEvent{ConstellationEvent{s.radio_id, id, std::move(out.constellation->points),
                                                              out.constellation->evm,
                                                              std::move(out.constellation->eq_points),
                                                              out.constellation->eq_evm}});
}

// Zeroes the counts when forced, when a count has reached the limit, or when a second has passed
// since the last reset. The first call only starts the timer unless one of the other two holds.
// Keys stay in the map, so known files need no new entry.
void RecorderSteps::reset_line_counters(DecodeState& s, bool force) {
  const auto now = s.monotonic ? s.monotonic->now() : real_monotonic_clock().now();
  if (!last_reset_) last_reset_ = now;
  if (!force && !line_limit_reached_ && now - *last_reset_ < kLineCountEvery) return;
  for (auto& [key, counts] : line_counts_) counts = {};
  line_limit_reached_ = false;
  last_reset_ = now;
}

// Voice segment timers first, then the quiet WAV files; the shared step publishes the failures.
void RecorderSteps::channel_housekeeping(DecodeState& s) {
  engine::channel_housekeeping(s, [this](DecodeState&) { return wav_.close_idle_wav(); });
}

// The `engine::` prefix is needed: the bare name would find this method again and recurse without
// end.
std::vector<WriterError> RecorderSteps::stats_tick(DecodeState& s, std::uint64_t dropped, std::uint64_t overflow,
                                                   bool flush_now) {
  return engine::stats_tick(s, dropped, overflow, flush_now);
}

// Failures are returned, not published here, so the caller has to report them.
std::vector<WriterError> RecorderSteps::close_all_wav(DecodeState&) { return wav_.close_all_wav(); }

}  // namespace orvek::engine
