#include "base/clock.h"

#include <fmt/format.h>

#include <thread>

#include "base/platform/time_zone.h"

namespace orvek {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// Proleptic Gregorian calendar, days since 1970-01-01 (H. Hinnant's algorithms).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint32_t>(z - era * 146097);
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint32_t mp = (5 * doy + 2) / 153;
  const std::uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

LocalDateTime fields_of(std::int64_t local_seconds, std::uint32_t nanoseconds) {
  const std::int64_t days = floor_div(local_seconds, 86400);
  const auto secs = static_cast<std::uint32_t>(local_seconds - days * 86400);
  const CivilDate date = civil_from_days(days);
  return {date.year, date.month, date.day, secs / 3600, secs / 60 % 60, secs % 60, nanoseconds};
}

void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999)
    out += fmt::format("{:04}", year);
  else
    out += fmt::format("{:+}", year);
}

std::string date_time_text(const LocalDateTime& l) {
  std::string out;
  append_year(out, l.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", l.month, l.day, l.hour, l.minute, l.second);
  return out;
}

}  // namespace

std::optional<std::int32_t> TimeZone::offset_at(std::int64_t unix_seconds) const {
  if (kind_ == Kind::Fixed) return offset_;
  return platform::system_utc_offset(unix_seconds);
}

ZonedTime ZonedTime::at(std::int64_t seconds, std::uint32_t nanoseconds, TimeZone zone) {
  seconds += nanoseconds / kNanosPerSecond;
  nanoseconds %= kNanosPerSecond;
  if (auto offset = zone.offset_at(seconds)) return {seconds, nanoseconds, *offset, zone};
  return {seconds, nanoseconds, 0, TimeZone::utc()};
}

LocalDateTime ZonedTime::local() const { return fields_of(seconds + utc_offset, nanoseconds); }

std::string ZonedTime::text() const {
  std::string out = date_time_text(local());
  const std::int32_t minutes = (utc_offset < 0 ? -utc_offset : utc_offset) / 60;
  out += fmt::format(".{:03}{}{:02}:{:02}", nanoseconds / 1'000'000, utc_offset < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
  return out;
}

std::string ZonedTime::rfc3339_utc() const {
  std::string out = date_time_text(fields_of(seconds, nanoseconds));
  if (nanoseconds == 0)
    ;
  else if (nanoseconds % 1'000'000 == 0)
    out += fmt::format(".{:03}", nanoseconds / 1'000'000);
  else if (nanoseconds % 1000 == 0)
    out += fmt::format(".{:06}", nanoseconds / 1000);
  else
    out += fmt::format(".{:09}", nanoseconds);
  out += 'Z';
  return out;
}

ZonedTime ZonedTime::truncated_to_minute() const {
  // Offsets change at whole local minutes, so cutting the seconds off at the instant's own offset normally
  // lands on the same offset; only zones with offsets in odd seconds (old local mean times) need the rules.
  const std::int64_t candidate = seconds - floor_mod(seconds + utc_offset, 60);
  if (zone.kind() == TimeZone::Kind::Fixed) return {candidate, 0, utc_offset, zone};
  if (zone.offset_at(candidate) == utc_offset) return {candidate, 0, utc_offset, zone};
  const LocalDateTime l = local();
  auto t = platform::system_local_to_instant(l.year, l.month, l.day, l.hour, l.minute, 0, utc_offset);
  if (!t) return *this;
  return at(*t, 0, zone);
}

ZonedTime SystemClock::now() const {
  const auto w = platform::wall_clock_now();
  return ZonedTime::at(w.seconds, w.nanoseconds, TimeZone::system());
}

ZonedTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(ZonedTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  const std::int64_t total = static_cast<std::int64_t>(now_.nanoseconds) + d.count();
  now_ = ZonedTime::at(now_.seconds + floor_div(total, kNanosPerSecond),
                       static_cast<std::uint32_t>(floor_mod(total, kNanosPerSecond)), now_.zone);
}

namespace {

class SteadyMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

MonotonicClock& real_monotonic_clock() {
  static SteadyMonotonicClock clock;
  return clock;
}

}  // namespace orvek
