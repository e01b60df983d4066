#include "engine/replay_clock.h"

#include <cmath>
#include <limits>

namespace orvek::engine {

ZonedTime ReplayClock::now() const {
  const double x = std::round(static_cast<double>(position.load()) / sample_rate_ * 1e9);
  std::int64_t ns = 0;
  if (std::isnan(x)) ns = 0;
  else if (x >= 0x1p63) ns = std::numeric_limits<std::int64_t>::max();
  else if (x < -0x1p63) ns = std::numeric_limits<std::int64_t>::min();
  else ns = static_cast<std::int64_t>(x);

  constexpr std::int64_t kNs = 1'000'000'000;
  std::int64_t secs = ns / kNs;
  std::int64_t frac = static_cast<std::int64_t>(start_.nanoseconds) + ns % kNs;
  if (frac < 0) {
    frac += kNs;
    --secs;
  } else if (frac >= kNs) {
    frac -= kNs;
    ++secs;
  }
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(start_.seconds, secs, &seconds)) return start_;
  return ZonedTime::at(seconds, static_cast<std::uint32_t>(frac), start_.zone);
}

}  // namespace orvek::engine
