#pragma once
// When a played-back recording was received: the start time its side file gives, in the form the IQ recorder
// writes ("%Y%m%d_%H%M%S%3f", UTC), moved back by the pre-roll the recorder kept before it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace orvek::engine {

// Exactly 18 ASCII characters "YYYYMMDD_HHMMSSmmm" of a valid UTC date and time; anything else gives nothing
// (the recording has no known start time, which is no error).
std::optional<ZonedTime> parse_started_utc(std::string_view text);

// `start` less preroll_samples / sample_rate seconds, rounded to the nanosecond (a result that is not a number
// counts as 0, the span saturates at the largest signed 64-bit count); `start` itself when the difference would
// leave the range of instants.
ZonedTime first_sample_instant(const ZonedTime& start, std::uint64_t preroll_samples, double sample_rate);

}  // namespace orvek::engine
