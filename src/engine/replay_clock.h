#pragma once
// The clock of a recorded-file session: the time at which the samples now being decoded were received on the air,
// from the recording's start time and the samples handed to the decoder so far.

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace orvek::engine {

class ReplayClock final : public SessionClock {
 public:
  // `start`: the time of the recording's first sample; its zone is the clock's zone.
  ReplayClock(ZonedTime start, double sample_rate) : start_(start), sample_rate_(sample_rate) {}

  // start + position / sample_rate seconds, rounded to the nanosecond (halves away from zero). The offset saturates
  // at the largest signed 64-bit nanosecond count, a not-a-number offset counts as 0, and a sum past the range of
  // instants gives the start itself.
  ZonedTime now() const override;

  // Samples of the recording handed to the decoder: the decode thread adds every block and sets every seek.
  std::atomic<std::uint64_t> position{0};

  const ZonedTime& start() const { return start_; }
  double sample_rate() const { return sample_rate_; }

 private:
  ZonedTime start_;
  double sample_rate_;
};

}  // namespace orvek::engine
