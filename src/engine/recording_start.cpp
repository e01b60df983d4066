#include "engine/recording_start.h"

#include <cmath>
#include <limits>

namespace orvek::engine {

namespace {

std::optional<std::uint32_t> digits(std::string_view t, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(t[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<ZonedTime> parse_started_utc(std::string_view t) {
  if (t.size() != 18 || t[8] != '_') return std::nullopt;
  const auto year = digits(t, 0, 4), month = digits(t, 4, 2), day = digits(t, 6, 2);
  const auto hour = digits(t, 9, 2), minute = digits(t, 11, 2), second = digits(t, 13, 2), ms = digits(t, 15, 3);
  if (!year || !month || !day || !hour || !minute || !second || !ms) return std::nullopt;
  if (!is_calendar_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return ZonedTime::at(secs, *ms * 1'000'000u, TimeZone::utc());
}

ZonedTime first_sample_instant(const ZonedTime& start, std::uint64_t preroll_samples, double sample_rate) {
  const double x = std::round(static_cast<double>(preroll_samples) / sample_rate * 1e9);
  std::int64_t span = 0;
  if (std::isnan(x) || x <= 0) span = 0;
  else if (x >= 0x1p63) span = std::numeric_limits<std::int64_t>::max();
  else span = static_cast<std::int64_t>(x);

  constexpr std::int64_t kNs = 1'000'000'000;
  std::int64_t secs = span / kNs;
  std::int64_t frac = static_cast<std::int64_t>(start.nanoseconds) - span % kNs;
  if (frac < 0) {
    frac += kNs;
    ++secs;
  }
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(start.seconds, secs, &seconds)) return start;
  return ZonedTime::at(seconds, static_cast<std::uint32_t>(frac), start.zone);
}

}  // namespace orvek::engine
