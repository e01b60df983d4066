#pragma once
// Wall-clock time with its zone, the clocks that give it, and the monotonic clock seam with its sleeper.
//
// A `ZonedTime` is an instant (Unix seconds and nanoseconds) with the UTC offset in force then and the zone it
// belongs to: the system's zone (its rules through the C library: localtime_r and mktime; libstdc++ 12 has no
// zone database) or a fixed offset. Local date and time follow from the instant and the offset.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvek {

class TimeZone {
 public:
  enum class Kind : std::uint8_t { System, Fixed };

  static TimeZone system() { return TimeZone(Kind::System, 0); }
  static TimeZone fixed(std::int32_t offset_seconds) { return TimeZone(Kind::Fixed, offset_seconds); }
  static TimeZone utc() { return fixed(0); }

  Kind kind() const { return kind_; }
  std::int32_t fixed_offset() const { return offset_; }  // seconds east of UTC; 0 for the system zone
  // Seconds east of UTC at `unix_seconds`; nothing when the system cannot say.
  std::optional<std::int32_t> offset_at(std::int64_t unix_seconds) const;

  bool operator==(const TimeZone&) const = default;

 private:
  TimeZone(Kind kind, std::int32_t offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  std::int32_t offset_;
};

struct LocalDateTime {
  std::int64_t year;
  std::uint32_t month;   // 1..12
  std::uint32_t day;     // 1..31
  std::uint32_t hour;    // 0..23
  std::uint32_t minute;  // 0..59
  std::uint32_t second;  // 0..59
  std::uint32_t nanosecond;
  bool operator==(const LocalDateTime&) const = default;
};

struct ZonedTime {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0 .. 999,999,999
  std::int32_t utc_offset = 0;    // seconds east of UTC at this instant
  TimeZone zone = TimeZone::utc();

  // The instant in `zone`; a system zone whose offset cannot be found becomes UTC. Nanoseconds of a second or
  // more carry into the seconds.
  static ZonedTime at(std::int64_t seconds, std::uint32_t nanoseconds, TimeZone zone);

  LocalDateTime local() const;
  // "%Y-%m-%dT%H:%M:%S%.3f%:z", e.g. 2024-05-01T12:34:56.789+09:00 (milliseconds cut, not rounded).
  std::string text() const;
  // RFC 3339 in UTC ending in "Z"; the fraction has 0, 3, 6 or 9 digits, as few as show it exactly.
  std::string rfc3339_utc() const;
  // The same local date, hour and minute with seconds and fraction 0, resolved by the zone's rules. Inside a
  // repeated hour the instant keeps its own offset; a local time that cannot be resolved leaves the value as is.
  ZonedTime truncated_to_minute() const;
  // "%Y-%m-%dT%H:%M:%S%:z", whole seconds, e.g. 2024-05-02T01:30:00+09:00.
  std::string text_seconds() const;

  // The instant of a local date and time (nanoseconds kept) in `zone` by the "compatible" rule: a local time that
  // occurs twice takes the earlier instant, one that falls into a gap takes the offset in force before the gap
  // (so it moves forward by the gap's length). Nothing when the zone's offsets cannot be found there.
  static std::optional<ZonedTime> from_local(const LocalDateTime& local, TimeZone zone);

  std::int64_t unix_micros() const { return seconds * 1'000'000 + nanoseconds / 1000; }
  std::int64_t unix_millis() const { return seconds * 1'000 + nanoseconds / 1'000'000; }

  // Instants compare by time alone, whatever their zones.
  friend std::strong_ordering operator<=>(const ZonedTime& a, const ZonedTime& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanoseconds <=> b.nanoseconds;
  }
  friend bool operator==(const ZonedTime& a, const ZonedTime& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
  }
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar; out-of-range days and months carry over.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// Whether year-month-day names a day of the proleptic Gregorian calendar (2024-02-29 does, 2023-02-29 not).
bool is_calendar_date(std::int64_t year, std::uint32_t month, std::uint32_t day);

// An RFC 3339 date-time with its mandatory offset: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more
// digits (beyond nanoseconds cut), then "Z" or "+HH:MM"/"-HH:MM" ("T" and "Z" in either case). A leap second
// :60 is read as the next second. The result carries the parsed offset as a fixed zone; nothing when malformed.
std::optional<ZonedTime> parse_rfc3339(std::string_view text);

// Where a session takes its time stamps from: the system clock for live receivers, the recording's own time for
// a played-back file. Called from several threads at once.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual ZonedTime now() const = 0;
};

// The system's precise wall-clock time in the system's time zone (UTC when that cannot be determined).
class SystemClock final : public SessionClock {
 public:
  ZonedTime now() const override;
};

// A clock for tests: shows what it was set to.
class ManualClock final : public SessionClock {
 public:
  explicit ManualClock(ZonedTime start = {}) : now_(start) {}
  ZonedTime now() const override;
  void set(ZonedTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  ZonedTime now_;
};

// Monotonic time and sleeping, as a seam: bounded waits that poll (a thread join with a limit) run on the real
// clock in the program and on a fake one in tests, whose sleeps advance it at once.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The steady clock and real sleeps; one instance serves the process.
MonotonicClock& real_monotonic_clock();

class FakeMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  // Advances at once; yields so that the threads a poll waits for can get on.
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps_.fetch_add(1);
    advance(d);
    std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  std::uint64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<std::int64_t> ns_{0};
  std::atomic<std::uint64_t> sleeps_{0};
};

}  // namespace orvek
