/*
 * Closes statistics periods: a tick turns the clock reading into a received minute, compares it
 * with the open period's start, and on a difference builds the lines, resets the books and appends
 * the lines to a day's file. The bases and the period start in ReceptionStats carry over from one
 * flush to the next, so callers pass running totals, not increases. Housekeeping is independent of
 * the period.
 */
#include "engine/stats_tick.h"

#include <limits>
#include <utility>

#include "engine/business_day.h"
#include "engine/jsonl.h"
#include "engine/stats_lines.h"

namespace orvek::engine {

std::vector<std::string> stats_period_lines(const ReceptionStats& s, std::uint64_t dropped, std::uint64_t overflow) {
  const std::string ts = s.period_start.text();
  std::vector<std::string> lines;
  lines.reserve(s.channels.size() + 1);
  for (const auto& [id, counters] : s.channels)
    if (channel_has_stats_line(counters)) lines.push_back(stats_channel_line(ts, s.radio, id, counters));
  RadioPeriod p;
  p.queue_fill_max = s.queue_fill_max;
  p.dropped_now = dropped;
  p.dropped_base = s.dropped_base;
  p.overflow_now = overflow;
  p.overflow_base = s.overflow_base;
  p.clipped_now = s.clipped_now;
  p.clipped_base = s.clipped_base;
  p.counted_now = s.counted_now;
  p.counted_base = s.counted_base;
  if (s.gain_valid) p.gain = GainRange{s.gain_db_min, s.gain_db_max};
  lines.push_back(stats_radio_line(ts, s.radio, p));
  return lines;
}

std::vector<WriterError> flush_stats(ReceptionStats& s, const ZonedTime& next_start, std::uint64_t dropped,
                                     std::uint64_t overflow, AppendFs& fs) {
  // The lines and the day both read the ended period, so they are taken before the resets below;
  // afterwards the increases would be 0 and the day could be the next one.
  const std::vector<std::string> lines = stats_period_lines(s, dropped, overflow);
  const std::string day = business_day_text(s.period_start, s.output.day_boundary_hour);

  s.period_start = next_start;
  s.channels.clear();
  s.queue_fill_max = 0.0f;
  s.dropped_base = dropped;
  s.overflow_base = overflow;
  s.clipped_base = s.clipped_now;
  s.counted_base = s.counted_now;
  s.gain_valid = false;

  // The period is already closed here, so switching an output on later does not bring in the
  // counts of the time without one.
  if (!s.output.write_frames && !s.output.write_events && !s.output.write_audio) return {};
  std::vector<WriterError> errors;
  if (auto e = append_stats_lines(fs, s.output.dir, day, lines)) errors.push_back(std::move(*e));
  return errors;
}

ZonedTime received_minute(const ZonedTime& now) {
  // One nanosecond back, then cut to the minute: 12:01:00 exactly becomes 12:00:59.999999999 and
  // gives 12:00, while a nanosecond past 12:01:00 still gives 12:01.
  if (now.nanoseconds > 0) return ZonedTime::at(now.seconds, now.nanoseconds - 1, now.zone).truncated_to_minute();
  // The smallest second has no predecessor; subtracting 1 would overflow the signed count.
  if (now.seconds == std::numeric_limits<std::int64_t>::min()) return now.truncated_to_minute();
  return ZonedTime::at(now.seconds - 1, 999'999'999, now.zone).truncated_to_minute();
}

std::vector<WriterError> stats_tick(ReceptionStats& s, std::uint64_t dropped, std::uint64_t overflow, AppendFs& fs) {
  if (!s.clock) return {};
  const ZonedTime minute = received_minute(s.clock->now());
  if (minute == s.period_start) return {};
  return flush_stats(s, minute, dropped, overflow, fs);
}

std::vector<WriterError> stats_tick(DecodeState& state, std::uint64_t dropped, std::uint64_t overflow,
                                    bool flush_now) {
  ReceptionStats& s = state.stats;
  if (!flush_now) return stats_tick(s, dropped, overflow);
  if (!s.clock) return {};
  // No comparison with the period start here, so two periods can carry the same minute.
  return flush_stats(s, received_minute(s.clock->now()), dropped, overflow);
}

void channel_housekeeping(DecodeState& state, const CloseIdleWav& close_idle_wav) {
  if (!state.voice.states.empty() && state.voice.clock) voice_timing_step(state.voice);
  if (!close_idle_wav) return;
  const std::vector<WriterError> failures = close_idle_wav(state);
  if (!failures.empty()) report_writer_error(state.shared.events, failures);
}

}  // namespace orvek::engine
