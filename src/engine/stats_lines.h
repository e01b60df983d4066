#pragma once
// The lines of the day's statistics file: at every tick of a radio, one line per channel that had frames or
// messages in the period, then one line for the radio itself. Counts cover the period since the previous tick.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::engine {

// What the output recorder counts per channel during a period.
struct ChannelCounters {
  std::uint64_t frames = 0;
  std::uint64_t received = 0;
  std::uint64_t events = 0;
  std::uint64_t expected = 0;  // sixteenths of an expected frame
  std::uint64_t verified = 0;
  std::uint64_t grid_carried = 0;
  bool operator==(const ChannelCounters&) const = default;
};

struct GainRange {
  float min_db = 0.0f;
  float max_db = 0.0f;
};

// The radio's figures for a period: cumulative counts now and at the period's start.
struct RadioPeriod {
  float queue_fill_max = 0.0f;
  std::uint64_t dropped_now = 0, dropped_base = 0;
  std::uint64_t overflow_now = 0, overflow_base = 0;
  std::uint64_t clipped_now = 0, clipped_base = 0;
  std::uint64_t counted_now = 0, counted_base = 0;
  std::optional<GainRange> gain;  // unset when no gain was known in the period
};

// Whether the channel gets a line at all: frames or messages in the period.
inline bool channel_has_stats_line(const ChannelCounters& c) { return c.frames != 0 || c.events != 0; }

// `ts`: the period's time text. "expected" is the sixteenths divided by 16; "grid_carried" only when not 0.
void append_stats_channel_line(std::string& out, std::string_view ts, std::string_view radio, std::string_view ch,
                               const ChannelCounters& c);
std::string stats_channel_line(std::string_view ts, std::string_view radio, std::string_view ch,
                               const ChannelCounters& c);

// "dropped" and "overflow" are the increases (0 when a count went backwards); "clip_ratio" only when the sample
// count grew, the gain pair only with a gain range; floats that are not finite are null.
void append_stats_radio_line(std::string& out, std::string_view ts, std::string_view radio, const RadioPeriod& p);
std::string stats_radio_line(std::string_view ts, std::string_view radio, const RadioPeriod& p);

}  // namespace orvek::engine
