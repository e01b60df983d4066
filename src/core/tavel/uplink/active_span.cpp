#include "core/tavel/uplink/active_span.h"

#include <cmath>
#include <cstdint>

#include "base/sorting.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kBlock = 384;       // 10 ms
constexpr std::size_t kMinRun = 768;      // two blocks
constexpr std::size_t kLead = 5760;       // 150 ms
constexpr std::size_t kTail = 3840;       // 100 ms
constexpr std::size_t kMaxGap = 3;        // up to two quiet blocks inside one run

}  // namespace

std::vector<ActiveSpan> find_active_spans(std::span<const std::complex<float>> samples) {
  std::vector<ActiveSpan> out;
  const std::size_t n = samples.size();
  const std::size_t blocks = n / kBlock;
  if (blocks == 0) return out;

  std::vector<float> level(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    float sum = 0.0f;
    for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i)
      sum += std::hypot(samples[i].real(), samples[i].imag());
    level[b] = sum / static_cast<float>(kBlock);
  }
  std::vector<float> sorted = level;
  stable_sort_small(sorted.begin(), sorted.end(),
                    total_order_less<float>);
  const float threshold = 2.5f * sorted[blocks / 2];
  if (!(threshold > 0.0f) || !std::isfinite(threshold)) return out;

  auto emit = [&](std::size_t a, std::size_t b) {
    const std::size_t s = kBlock * a;
    const std::size_t e = std::min(kBlock * b + kBlock, n);
    if (e - s < kMinRun) return;
    const std::size_t start = s > kLead ? s - kLead : 0;
    const std::size_t end = std::min(e + kTail, n);
    if (!out.empty() && start <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({start, end});
    }
  };

  bool open = false;
  std::size_t run_a = 0, run_b = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    if (!(level[i] > threshold)) continue;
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

}  // namespace orvek::tavel
