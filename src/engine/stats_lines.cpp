/*
 * Turns one period's counts into JSON objects, one form for a channel and one for a radio. The
 * append functions write their keys in a fixed order through a writer on the caller's string; the
 * other two run them on an empty string and return it. Nothing is kept between calls: running
 * totals arrive together with their bases and are subtracted here.
 */
#include "engine/stats_lines.h"

#include "base/json/write.h"
#include "engine/json_text.h"

namespace orvek::engine {
namespace {

// The counts are unsigned, so a plain subtraction would wrap when a total restarts: now 3 with
// base 10 gives 0 here, not a number near 2^64.
std::uint64_t increase(std::uint64_t now, std::uint64_t base) { return now > base ? now - base : 0; }

}  // namespace

void append_stats_channel_line(std::string& out, std::string_view ts, std::string_view radio, std::string_view ch,
                               const ChannelCounters& c) {
  json::Writer w(out);
  w.begin_object();
  w.key("ts");
  write_text(w, ts);
  w.key("radio");
  write_text(w, radio);
  w.key("ch");
  write_text(w, ch);
  w.key("frames");
  w.u64(c.frames);
  w.key("received");
  w.u64(c.received);
  w.key("events");
  w.u64(c.events);
  w.key("expected");
  // Whole-number division drops the remainder: 47 sixteenths are written as 2.
  w.u64(c.expected / 16);
  w.key("verified");
  w.u64(c.verified);
  if (c.grid_carried != 0) {
    w.key("grid_carried");
    w.u64(c.grid_carried);
  }
  w.end_object();
}

std::string stats_channel_line(std::string_view ts, std::string_view radio, std::string_view ch,
                               const ChannelCounters& c) {
  std::string out;
  append_stats_channel_line(out, ts, radio, ch, c);
  return out;
}

void append_stats_radio_line(std::string& out, std::string_view ts, std::string_view radio, const RadioPeriod& p) {
  json::Writer w(out);
  w.begin_object();
  w.key("ts");
  write_text(w, ts);
  w.key("radio");
  write_text(w, radio);
  w.key("queue_fill_max");
  w.f32(p.queue_fill_max);
  w.key("dropped");
  w.u64(increase(p.dropped_now, p.dropped_base));
  w.key("overflow");
  w.u64(increase(p.overflow_now, p.overflow_base));
  // The test also keeps the divisor above zero; 30 clipped out of 1200 counted gives 0.025.
  if (p.counted_now > p.counted_base) {
    w.key("clip_ratio");
    w.f64(static_cast<double>(increase(p.clipped_now, p.clipped_base)) /
          static_cast<double>(p.counted_now - p.counted_base));
  }
  if (p.gain) {
    w.key("gain_db_min");
    w.f32(p.gain->min_db);
    w.key("gain_db_max");
    w.f32(p.gain->max_db);
  }
  w.end_object();
}

std::string stats_radio_line(std::string_view ts, std::string_view radio, const RadioPeriod& p) {
  std::string out;
  append_stats_radio_line(out, ts, radio, p);
  return out;
}

}  // namespace orvek::engine
