#pragma once
// The operating system's wall clock and time-zone rules (the zone the process runs in: TZ, else the system's).

#include <cstdint>
#include <optional>

namespace orvek::platform {

struct WallInstant {
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};
WallInstant wall_clock_now();

// Seconds east of UTC at the instant; nothing when the C library cannot convert it.
std::optional<std::int32_t> system_utc_offset(std::int64_t unix_seconds);

// The instant whose local time in the system zone is the given one, preferring the offset `prefer_offset` where
// the local time occurs twice; nothing when that local time does not exist or is out of range.
std::optional<std::int64_t> system_local_to_instant(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                                    std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                                    std::int32_t prefer_offset);

}  // namespace orvek::platform
