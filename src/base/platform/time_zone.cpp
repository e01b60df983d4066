/*
 * Reads the wall clock and converts between Unix seconds and local time through the C library. The
 * way back from local time has mktime try the fields as standard and then as daylight time, drops
 * a result whose fields were shifted, and chooses between the rest by the offset that
 * system_utc_offset gives for each instant.
 */
#include "base/platform/time_zone.h"

#include <ctime>
#include <limits>

namespace orvek::platform {

WallInstant wall_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {

std::optional<std::tm> local_fields(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() || unix_seconds > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

}  // namespace

std::optional<std::int32_t> system_utc_offset(std::int64_t unix_seconds) {
  auto tm = local_fields(unix_seconds);
  if (!tm) return std::nullopt;
  return static_cast<std::int32_t>(tm->tm_gmtoff);
}

std::optional<std::int64_t> system_local_to_instant(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                                    std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                                    std::int32_t prefer_offset) {
  if (year - 1900 < std::numeric_limits<int>::min() || year - 1900 > std::numeric_limits<int>::max())
    return std::nullopt;
  const auto attempt = [&](int isdst) -> std::optional<std::int64_t> {
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    tm.tm_isdst = isdst;
    // mktime rewrites tm in place, so the request is kept for comparison: 02:30 inside a skipped
    // hour comes back as 01:30 or 03:30 and is refused.
    const std::tm asked = tm;
    const std::time_t t = ::mktime(&tm);
    // mktime moves a local time that does not exist (and answers -1 for one it cannot represent): check that
    // the fields came back as asked.
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
        tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
      return std::nullopt;
    return static_cast<std::int64_t>(t);
  };
  std::optional<std::int64_t> first;
  for (int isdst : {0, 1}) {
    auto t = attempt(isdst);
    if (!t) continue;
    // When clocks go back from offset 7200 to 3600, the repeated hour gives two instants 3600
    // seconds apart. With prefer_offset 7200 the standard-time one is only remembered and the
    // daylight one returned; an offset matching neither gets the remembered one.
    if (system_utc_offset(*t) == prefer_offset) return t;
    if (!first) first = t;
  }
  return first;
}

}  // namespace orvek::platform
