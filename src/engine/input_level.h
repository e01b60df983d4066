#pragma once
// What the reader learns from every block it reads: the accumulators of the report line it logs once a minute
// and when reading ends (samples, power, silence, clipping), and the growth of the source's clipping counters,
// which also go to the session's input status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/input_status.h"
#include "sdr/source.h"

namespace orvek::engine {

// At most this many samples of a block enter the power and peak measurement, so a block costs a bounded time.
inline constexpr std::size_t kMeasuredSamples = 4096;

// The report accumulators; all zero at start and after every report.
struct ReaderLevelStats {
  std::uint64_t samples = 0;      // complex samples read since the last report
  double power_sum = 0.0;         // sum of I² + Q² over the measured samples
  std::uint64_t power_count = 0;  // measured samples
  std::uint64_t clipped = 0;      // growth of the source's clipped counter
  std::uint64_t counted = 0;      // growth of the source's counted-values counter
  float peak_power = 0.0f;        // largest I² + Q² measured
  bool operator==(const ReaderLevelStats&) const = default;
};

// Adds a block: every sample to `samples`, the first kMeasuredSamples to the power sum and peak (a power that is
// not a number leaves the peak as it is).
void measure_block(ReaderLevelStats& stats, std::span<const sdr::Iq> block);

// How much the source's cumulative counters grew since the previous read (0 for a counter that went down).
struct CounterGrowth {
  std::uint64_t clipped = 0;
  std::uint64_t counted = 0;
  bool operator==(const CounterGrowth&) const = default;
};

// Takes the source's counters after a block: the cumulative values into `input`, the growth into the
// accumulators; `previous` becomes `now`. Returns the growth (the automatic gain's window adds it too).
CounterGrowth take_counters(ReaderLevelStats& stats, sdr::SourceCounters& previous, const sdr::SourceCounters& now,
                            InputStatus& input);

// The report line, e.g. "r1: 60s サンプル 144000000（100.0%） 電力 -21.3 dBFS 最大 -3.0 dBFS 取りこぼし 0 溢れ 2
// 飽和 0.50%"; clears the accumulators. A rate or an elapsed time of 0 gives 0.0 % instead of a division by zero.
std::string format_reader_report(std::string_view radio_id, ReaderLevelStats& stats, std::chrono::nanoseconds elapsed,
                                 double sample_rate, std::uint64_t source_loss, std::uint64_t queue_discards);

}  // namespace orvek::engine
