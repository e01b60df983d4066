/*
 * Accumulates signal power and clipping figures and turns them into a log line. measure_block and
 * take_counters add to one ReaderLevelStats, which format_reader_report prints and then zeroes.
 * Nothing here locks, so the accumulators need a single owner thread; the two counters in
 * InputStatus are atomic and can be read from another.
 */
#include "engine/input_level.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/saturate.h"

namespace orvek::engine {

void measure_block(ReaderLevelStats& stats, std::span<const sdr::Iq> block) {
  stats.samples += block.size();
  // A block of 10,000 samples adds 10,000 to samples but 4,096 to power_count, so the mean must
  // divide by power_count.
  const std::size_t n = std::min(block.size(), kMeasuredSamples);
  double sum = stats.power_sum;
  float peak = stats.peak_power;
  for (std::size_t i = 0; i < n; ++i) {
    const float re = block[i].real();
    const float im = block[i].imag();
    const float p = re * re + im * im;
    sum += static_cast<double>(p);
    if (p > peak) peak = p;  // false for NaN: the peak stays
  }
  stats.power_sum = sum;
  stats.peak_power = peak;
  stats.power_count += n;
}

CounterGrowth take_counters(ReaderLevelStats& stats, sdr::SourceCounters& previous, const sdr::SourceCounters& now,
                            InputStatus& input) {
  // A source that restarted its counting contributes nothing for this block and is counted from its new value on.
  const CounterGrowth g{now.clipped > previous.clipped ? now.clipped - previous.clipped : 0,
                        now.converted > previous.converted ? now.converted - previous.converted : 0};
  input.clipped.store(now.clipped, std::memory_order_relaxed);
  input.samples.store(now.converted, std::memory_order_relaxed);
  stats.clipped += g.clipped;
  stats.counted += g.counted;
  // After a drop from 500 to 20 the growth is 0; with 20 kept here, a next value of 50 gives 30.
  previous = now;
  return g;
}

std::string format_reader_report(std::string_view radio_id, ReaderLevelStats& stats, std::chrono::nanoseconds elapsed,
                                 double sample_rate, std::uint64_t source_loss, std::uint64_t queue_discards) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double t = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  const double expected = sample_rate * t;
  const double received = expected > 0 ? static_cast<double>(stats.samples) / expected * 100.0 : 0.0;

  std::string power;
  if (stats.power_count == 0) {
    power = "なし";
  } else if (stats.power_sum == 0.0) {
    power = "無信号（全サンプル 0）";
  } else {
    // Factor 10, since these are powers: a mean of 0.01 prints as -20.0 dBFS.
    const double mean = 10.0 * std::log10(stats.power_sum / static_cast<double>(stats.power_count));
    const double peak = 10.0 * std::log10(static_cast<double>(stats.peak_power));
    power = fmt::format("{:.1f} dBFS 最大 {:.1f} dBFS", mean, peak);
  }
  // Stays empty when nothing was counted, which also avoids 0/0.
  std::string clipping;
  if (stats.counted != 0)
    clipping = fmt::format(" 飽和 {:.2f}%",
                           static_cast<double>(stats.clipped) / static_cast<double>(stats.counted) * 100.0);

  // Rounded for display alone: 59.6 s prints as 60, while the percentage uses the unrounded t.
  const std::uint64_t secs = saturating_u64(std::round(t));

  std::string line = fmt::format("{}: {}s サンプル {}（{:.1f}%） 電力 {} 取りこぼし {} 溢れ {}{}", radio_id, secs,
                                 stats.samples, received, power, source_loss, queue_discards, clipping);
  stats = ReaderLevelStats{};
  return line;
}

}  // namespace orvek::engine
