/*
 * Turns an instant into the date of its business day, by shifting the instant and then reading its
 * local date.
 */
#include "engine/business_day.h"

#include <fmt/format.h>

#include <limits>

namespace orvek::engine {

std::string business_day_text(const ZonedTime& t, std::uint8_t day_boundary_hour) {
  const std::int64_t shift = std::int64_t{day_boundary_hour} * 3600;
  // Compared before subtracting, since the subtraction itself could overflow.
  const bool fits = t.seconds >= std::numeric_limits<std::int64_t>::min() + shift;
  const ZonedTime day_time = fits ? ZonedTime::at(t.seconds - shift, t.nanoseconds, t.zone) : t;
  const LocalDateTime l = day_time.local();
  if (l.year >= 0 && l.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", l.year, l.month, l.day);
  // Years outside four digits carry a sign, as in +10000-01-01.
  return fmt::format("{:+}-{:02}-{:02}", l.year, l.month, l.day);
}

}  // namespace orvek::engine
