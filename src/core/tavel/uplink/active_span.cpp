/*
 * Finds the stretches of a sample stream in which something is being sent. Samples are matched
 * filtered and averaged into block levels, a low-ranking level is taken as the noise floor, and
 * blocks above a multiple of it are joined into runs, padded and merged into ascending spans that
 * do not touch. A threshold of NaN stands for "cannot tell" and yields no spans.
 */
#include "core/tavel/uplink/active_span.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/sorting.h"
#include "core/tavel/demod/demod.h"

namespace orvek::tavel {
namespace {

// A run must cover two blocks, so a single loud block is dropped.
constexpr std::size_t kMinRun = 2 * kActivityBlock;
constexpr std::size_t kLead = 5760;  // 150 ms
constexpr std::size_t kTail = 3840;  // 100 ms
constexpr std::size_t kMaxGap = 3;   // up to two quiet blocks inside one run

// Mean magnitude per whole block, summed in sample order.
std::vector<float> mean_magnitudes(std::span<const std::complex<float>> x, std::size_t blocks) {
  std::vector<float> level(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    float sum = 0.0f;
    for (std::size_t i = b * kActivityBlock; i < (b + 1) * kActivityBlock; ++i) sum += std::hypot(x[i].real(), x[i].imag());
    level[b] = sum / static_cast<float>(kActivityBlock);
  }
  return level;
}

}  // namespace

std::vector<float> activity_levels(std::span<const std::complex<float>> samples) {
  const std::size_t blocks = samples.size() / kActivityBlock;
  if (blocks == 0) return {};
  return mean_magnitudes(matched_filter(samples), blocks);
}

float activity_threshold(std::span<const float> levels) {
  constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
  if (levels.empty()) return kNone;
  std::vector<float> sorted(levels.begin(), levels.end());
  const auto rank = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / kFloorRank);
  // Levels may contain NaN, for which plain < is not a valid ordering for nth_element.
  std::nth_element(sorted.begin(), rank, sorted.end(), total_order_less<float>);
  const float floor = *rank;
  if (!std::isfinite(floor) || floor < 0.0f) return kNone;
  return kAboveFloor * floor;
}

std::vector<ActiveSpan> spans_above(std::span<const float> levels, float threshold, std::size_t n) {
  std::vector<ActiveSpan> out;
  // Written as a negation so that NaN is refused too.
  if (!(threshold >= 0.0f) || !std::isfinite(threshold)) return out;

  auto emit = [&](std::size_t a, std::size_t b) {
    const std::size_t s = kActivityBlock * a;
    const std::size_t e = std::min(kActivityBlock * b + kActivityBlock, n);
    if (e - s < kMinRun) return;
    // The comparison keeps the unsigned subtraction from wrapping near the start.
    const std::size_t start = s > kLead ? s - kLead : 0;
    const std::size_t end = std::min(e + kTail, n);
    // Runs arrive in ascending order, so only the last span can overlap the new one.
    if (!out.empty() && start <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({start, end});
    }
  };

  bool open = false;
  std::size_t run_a = 0, run_b = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!(levels[i] > threshold)) continue;
    // Blocks 4 and 7 join across quiet blocks 5 and 6; 4 and 8 do not.
    if (open && i <= run_b + kMaxGap) {
      run_b = i;
    } else {
      if (open) emit(run_a, run_b);
      run_a = run_b = i;
      open = true;
    }
  }
  if (open) emit(run_a, run_b);
  return out;
}

std::vector<ActiveSpan> find_active_spans(std::span<const std::complex<float>> samples) {
  const std::vector<float> levels = activity_levels(samples);
  const float threshold = activity_threshold(levels);
  // On silence the blocks that carry energy are those whose own samples do: the filter's tails would otherwise
  // lend a lone loud block its neighbours.
  if (threshold == 0.0f) return spans_above(mean_magnitudes(samples, levels.size()), 0.0f, samples.size());
  return spans_above(levels, threshold, samples.size());
}

}  // namespace orvek::tavel
