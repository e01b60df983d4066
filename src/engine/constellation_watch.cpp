/*
 * Keeps the lease as one atomic millisecond stamp, which renewals raise without a lock and the
 * check compares with the stamp of the asking time.
 */
#include "engine/constellation_watch.h"

namespace orvek::engine {

std::uint64_t ConstellationWatch::stamp(time_point now) const {
  if (now < epoch_) return 1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count();
  return static_cast<std::uint64_t>(ms) + 1;
}

void ConstellationWatch::renew(time_point now) {
  const std::uint64_t s = stamp(now);
  std::uint64_t cur = last_watch_ms_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once another thread has stored an equal or
  // later stamp.
  while (cur < s && !last_watch_ms_.compare_exchange_weak(cur, s, std::memory_order_relaxed)) {
  }
}

bool ConstellationWatch::fresh(time_point now) const {
  const std::uint64_t last = last_watch_ms();
  if (last == 0) return false;
  const std::uint64_t s = stamp(now);
  return (s > last ? s - last : 0) <= kLeaseMs;
}

}  // namespace orvek::engine
