/*
 * Converts between instants counted in Unix seconds and calendar fields or text, and supplies the
 * clocks that produce such instants. Day and second arithmetic rests on floor division, so times
 * before 1970 break down the same way as later ones. Parsed, resolved, advanced and system times
 * pass through `ZonedTime::at`, which normalizes the nanoseconds and looks up the offset for that
 * instant. Formatting then works from the stored offset without asking the zone again, while
 * resolving a local time or cutting it to the minute may need the zone's rules once more.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <thread>

#include "base/platform/time_zone.h"

namespace orvek {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ: -1 / 86400 gives 0, floor_div gives -1. With a positive divisor, floor_mod therefore
// stays in 0..b-1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// Proleptic Gregorian calendar, days since 1970-01-01 (H. Hinnant's algorithms).
CivilDate civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day is
  // the last day of a year and needs no special case below.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint32_t>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // the 400-year era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give 400.
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. For doy 306, mp is 1532 / 153 = 10, which becomes month 1, day 1;
  // January and February belong to the next civil year, hence the `m <= 2` added to the year.
  const std::uint32_t mp = (5 * doy + 2) / 153;
  const std::uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Inverse of civil_from_days; `m` must be 1..12. For 1970-01-01 the March-based year is 1969, era
// 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
std::int64_t days_of(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<std::uint32_t>(y - era * 400);
  const std::uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

LocalDateTime fields_of(std::int64_t local_seconds, std::uint32_t nanoseconds) {
  // Flooring keeps the second of the day in 0..86399: -1 becomes day -1 and second 86399, that is
  // 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(local_seconds, 86400);
  const auto secs = static_cast<std::uint32_t>(local_seconds - days * 86400);
  const CivilDate date = civil_from_days(days);
  return {date.year, date.month, date.day, secs / 3600, secs / 60 % 60, secs % 60, nanoseconds};
}

void append_year(std::string& out, std::int64_t year) {
  // Years outside four digits carry an explicit sign, such as +10000; parse_rfc3339 does not read
  // that form back.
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
  // The carry comes before the zone lookup, so the offset belongs to the final second:
  // 1'500'000'000 ns adds one second and leaves 500'000'000.
  seconds += nanoseconds / kNanosPerSecond;
  nanoseconds %= kNanosPerSecond;
  if (auto offset = zone.offset_at(seconds)) return {seconds, nanoseconds, *offset, zone};
  // The zone is replaced together with the offset, so later calls that consult the zone agree with
  // the stored 0.
  return {seconds, nanoseconds, 0, TimeZone::utc()};
}

LocalDateTime ZonedTime::local() const { return fields_of(seconds + utc_offset, nanoseconds); }

std::string ZonedTime::text() const {
  std::string out = date_time_text(local());
  // The sign is written separately from the magnitude, because an offset of -1800 has hour 0 and
  // would otherwise lose its minus: it prints as -00:30.
  const std::int32_t minutes = (utc_offset < 0 ? -utc_offset : utc_offset) / 60;
  out += fmt::format(".{:03}{}{:02}:{:02}", nanoseconds / 1'000'000, utc_offset < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
  return out;
}

std::string ZonedTime::text_seconds() const {
  std::string out = date_time_text(local());
  const std::int32_t minutes = (utc_offset < 0 ? -utc_offset : utc_offset) / 60;
  out += fmt::format("{}{:02}:{:02}", utc_offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::optional<ZonedTime> ZonedTime::from_local(const LocalDateTime& l, TimeZone zone) {
  // Reads the local fields as if they were UTC; subtracting a candidate offset then gives a real
  // instant.
  const std::int64_t local_seconds =
      days_from_civil(l.year, l.month, l.day) * 86400 + l.hour * 3600 + l.minute * 60 + l.second;
  // Offsets a day either side cover every transition near this local time (zones change offset at most once
  // within a day); an offset is a valid reading when the zone really has it at the instant it gives.
  const auto before = zone.offset_at(local_seconds - 86400);
  const auto after = zone.offset_at(local_seconds + 86400);
  if (!before || !after) return std::nullopt;
  std::optional<std::int64_t> chosen;
  for (const std::int32_t offset : {*before, *after}) {
    const std::int64_t t = local_seconds - offset;
    // In a repeated hour both offsets pass. If +7200 falls back to +3600 at 01:00 UTC, local 02:30
    // matches 00:30 and 01:30 UTC, and the earlier one is kept.
    if (zone.offset_at(t) == offset && (!chosen || t < *chosen)) chosen = t;
  }
  // If +3600 jumps to +7200 at 01:00 UTC, local 02:30 fits neither offset. The earlier offset
  // gives 01:30 UTC, which `at` then shows as 03:30 at +7200.
  if (!chosen) chosen = local_seconds - *before;  // in a gap
  return at(*chosen, l.nanosecond, zone);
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
  // A fixed zone has one offset for all instants, so the candidate needs no check.
  if (zone.kind() == TimeZone::Kind::Fixed) return {candidate, 0, utc_offset, zone};
  if (zone.offset_at(candidate) == utc_offset) return {candidate, 0, utc_offset, zone};
  const LocalDateTime l = local();
  auto t = platform::system_local_to_instant(l.year, l.month, l.day, l.hour, l.minute, 0, utc_offset);
  // The unchanged value keeps its seconds and fraction, so callers cannot rely on them being 0.
  if (!t) return *this;
  return at(*t, 0, zone);
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // Months beyond 12 carry into the years, so that the calendar arithmetic sees 1..12.
  const std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  // Month 13 becomes January of the next year, and month 0 becomes December of the year before,
  // since floor_div(-1, 12) is -1.
  year += floor_div(m0, 12);
  const auto m = static_cast<std::uint32_t>(floor_mod(m0, 12) + 1);
  // Counting from the first of the month in signed arithmetic lets the day carry too: day 0 is the
  // last day of the previous month, April 31 is May 1.
  return days_of(year, m, 1) + static_cast<std::int64_t>(day) - 1;
}

bool is_calendar_date(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // Must precede the table lookup, which indexes with `month - 1`.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap);
}

std::optional<ZonedTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly `n` digits at the cursor and moves it only on success. The cursor never passes
  // the end, so `s.size() - i` cannot wrap.
  const auto digits = [&](std::size_t n) -> std::optional<std::uint32_t> {
    if (s.size() - i < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    i += n;
    return v;
  };
  // Accepts one character out of `chars`. A mismatch leaves the cursor in place, which lets the
  // offset branch below look at the sign after "Z" was not found.
  const auto expect = [&](std::string_view chars) {
    if (i >= s.size() || chars.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  const auto year = digits(4);
  if (!year || !expect("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !expect("Tt")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !expect(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !expect(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  if (!is_calendar_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t first = i;
    // The weight of the next digit in nanoseconds. After nine digits it reaches 0, so further
    // digits are consumed without effect and the sum cannot exceed 999'999'999.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == first) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (expect("Zz")) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool negative = s[i] == '-';
    ++i;
    const auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign applies to the whole sum, not to the hour, so -00:30 yields -1800. The cast comes
    // first because the sum is unsigned.
    offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t local =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + static_cast<std::int64_t>(*second);
  // Local time minus offset is UTC: 12:00+09:00 becomes 03:00Z. A second of 60 has already carried
  // through the plain addition.
  return ZonedTime::at(local - offset, nanos, TimeZone::fixed(offset));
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
  // A negative step borrows from the seconds: 0 ns advanced by -1 gives total -1, so one second
  // less and 999'999'999 ns. Going through `at` also refreshes the offset when the step crosses a
  // zone change.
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
  // Never destroyed: detached helpers (a connect waiting on the system resolver) may still read it while the
  // process exits, after static destructors have run.
  static SteadyMonotonicClock* const clock = new SteadyMonotonicClock;
  return *clock;
}

}  // namespace orvek
