#pragma once
// The date that names the per-day files: a business day begins at a configurable hour, so a night's traffic
// stays in one file.

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace orvek::engine {

// "YYYY-MM-DD" of `t` moved back by `day_boundary_hour` hours of elapsed time, in `t`'s own zone (its rules
// decide the offset at the earlier instant). A move that would leave the range of instants uses `t` itself.
std::string business_day_text(const ZonedTime& t, std::uint8_t day_boundary_hour);

}  // namespace orvek::engine
