#pragma once
// The lease that switches the constellation measurement on: the user interface renews it while its view is shown
// (every 3 s), and the decoders measure only while the last renewal is less than 10 s old. One per application,
// shared by the engine and every channel's decode state; no lock: renewals are an atomic maximum.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvek::engine {

class ConstellationWatch {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Milliseconds after the last renewal within which the lease holds (9,999 ms: 10 s in whole milliseconds).
  static constexpr std::uint64_t kLeaseMs = 9'999;

  explicit ConstellationWatch(time_point epoch = std::chrono::steady_clock::now()) : epoch_(epoch) {}

  // Whole milliseconds since the epoch plus 1 (a time before the epoch counts as 0 elapsed), so every real stamp
  // is at least 1 and 0 stays "never".
  std::uint64_t stamp(time_point now) const;
  // Raises last_watch_ms to the stamp of `now`; a renewal never lowers it.
  void renew(time_point now);
  void renew() { renew(std::chrono::steady_clock::now()); }
  // Whether the lease holds at `now`: renewed at all, and the current stamp minus the last one (0 when negative) is
  // at most kLeaseMs.
  bool fresh(time_point now) const;
  bool fresh() const { return fresh(std::chrono::steady_clock::now()); }

  std::uint64_t last_watch_ms() const { return last_watch_ms_.load(std::memory_order_relaxed); }
  time_point epoch() const { return epoch_; }

 private:
  std::atomic<std::uint64_t> last_watch_ms_{0};
  const time_point epoch_;  // monotonic, so a change of the wall clock neither ends nor extends a lease
};

}  // namespace orvek::engine
