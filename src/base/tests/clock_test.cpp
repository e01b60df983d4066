/*
 * Checks wall-clock instants, their local and UTC text, the minute they fall in, RFC 3339 parsing
 * and local-to-instant conversion. Fixed offsets are checked against tables of written-out
 * answers. Real zones come from the process-wide TZ variable, so those tests switch it through a
 * fixture that puts the old value back. The widest checks write seeded inputs to a file in a
 * temporary folder, run Python or GNU date over it, and compare the output line by line. Input and
 * output therefore have to stay in the same order and of the same length.
 */
#include "base/build_paths.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/capture.h"
#include "base/thread.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

// One instant, given as seconds and nanoseconds since 1970 plus an offset in seconds east of UTC,
// with the three texts expected of it: local, UTC, and local cut to the minute.
struct TextCase {
  std::int64_t seconds;
  std::uint32_t nanoseconds;
  std::int32_t offset;
  const char* text;
  const char* utc;
  const char* minute;
};

class FixedZoneText : public ::testing::TestWithParam<TextCase> {};

// Cutting to the minute has to clear the nanoseconds and keep the zone, so both are compared
// besides the text, which shows milliseconds at most.
TEST_P(FixedZoneText, FormatsLocalTimeUtcAndTheMinute) {
  const auto& c = GetParam();
  const ZonedTime t = ZonedTime::at(c.seconds, c.nanoseconds, TimeZone::fixed(c.offset));
  EXPECT_EQ(t.text(), c.text);
  EXPECT_EQ(t.rfc3339_utc(), c.utc);
  const ZonedTime m = t.truncated_to_minute();
  EXPECT_EQ(m.text(), c.minute);
  EXPECT_EQ(m.nanoseconds, 0u);
  EXPECT_EQ(m.zone, t.zone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedZoneText,
    ::testing::Values(
        // 2024-05-01T12:34:56.789+09:00
        TextCase{1714534496, 789'000'000, 9 * 3600, "2024-05-01T12:34:56.789+09:00", "2024-05-01T03:34:56.789Z",
                 "2024-05-01T12:34:00.000+09:00"},
        TextCase{0, 0, 0, "1970-01-01T00:00:00.000+00:00", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000+00:00"},
        // milliseconds are cut, not rounded; the UTC form shows every digit needed
        TextCase{59, 999'999'999, 0, "1970-01-01T00:00:59.999+00:00", "1970-01-01T00:00:59.999999999Z",
                 "1970-01-01T00:00:00.000+00:00"},
        TextCase{1, 500'000, -(3 * 3600 + 30 * 60), "1969-12-31T20:30:01.000-03:30", "1970-01-01T00:00:01.000500Z",
                 "1969-12-31T20:30:00.000-03:30"},
        // before 1970, and across a local midnight
        TextCase{-1, 250'000'000, 0, "1969-12-31T23:59:59.250+00:00", "1969-12-31T23:59:59.250Z",
                 "1969-12-31T23:59:00.000+00:00"},
        TextCase{951782400 + 86399, 1024, 3600, "2000-03-01T00:59:59.000+01:00", "2000-02-29T23:59:59.000001024Z",
                 "2000-03-01T00:59:00.000+01:00"},
        // a local minute boundary that is not a UTC minute boundary
        TextCase{1714534496, 0, 5 * 3600 + 45 * 60, "2024-05-01T09:19:56.000+05:45", "2024-05-01T03:34:56Z",
                 "2024-05-01T09:19:00.000+05:45"}));

// 10 s with 1'500'000'000 ns is normalized to 11 s and 500'000'000 ns. Equality and order then
// look at the instant alone, so the same moment in UTC and at +09:00 is equal although its texts
// differ.
TEST(ZonedTime, NanosecondsCarryAndInstantsCompareByTimeAlone) {
  const ZonedTime a = ZonedTime::at(10, 1'500'000'000, TimeZone::utc());
  EXPECT_EQ(a.seconds, 11);
  EXPECT_EQ(a.nanoseconds, 500'000'000u);
  const ZonedTime b = ZonedTime::at(11, 500'000'000, TimeZone::fixed(9 * 3600));
  EXPECT_EQ(a, b);
  EXPECT_LT(ZonedTime::at(11, 499'999'999, TimeZone::utc()), b);
  EXPECT_EQ(a.unix_micros(), 11'500'000);
  EXPECT_EQ(a.unix_millis(), 11'500);
}

// From 100.9 s, 200 ms forward carries into 101.1 s. Going back 1.5 s has to borrow a second,
// giving 99 s and 600'000'000 ns and not a negative fraction. The offset stays as it was set.
TEST(ManualClock, AdvancesAcrossSecondsBothWays) {
  ManualClock c(ZonedTime::at(100, 900'000'000, TimeZone::fixed(3600)));
  c.advance(200ms);
  EXPECT_EQ(c.now().seconds, 101);
  EXPECT_EQ(c.now().nanoseconds, 100'000'000u);
  c.advance(-1500ms);
  EXPECT_EQ(c.now().seconds, 99);
  EXPECT_EQ(c.now().nanoseconds, 600'000'000u);
  EXPECT_EQ(c.now().utc_offset, 3600);
}

// A sleep moves this clock's own time by the requested length, so 10 ms and 15 ms add up to
// exactly 25 ms with no tolerance needed.
TEST(FakeMonotonicClock, SleepsAdvanceIt) {
  FakeMonotonicClock c;
  const auto t0 = c.now();
  c.sleep_for(10ms);
  c.sleep_for(15ms);
  EXPECT_EQ(c.now() - t0, 25ms);
  EXPECT_EQ(c.sleeps(), 2u);
}

// Sets TZ for the test, and restores it.
class SystemZone : public ::testing::Test {
 protected:
  // The value is copied into a string because a later setenv may invalidate the pointer getenv
  // returned.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // A variable that was unset is unset again, since an empty TZ is a different setting from none.
  // The closing tzset makes the C library take up the restored zone.
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Setting the variable changes only the environment; tzset makes the C library read it. The zone
  // belongs to the whole process, so call this before any conversion that should use it.
  static void use(const std::string& zone) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

// Tokyo keeps no summer time now, so the offset is nine hours on whatever day the test runs.
TEST_F(SystemZone, SystemClockIsNowInTheSystemZone) {
  use("Asia/Tokyo");
  const ZonedTime t = SystemClock().now();
  EXPECT_EQ(t.zone.kind(), TimeZone::Kind::System);
  EXPECT_EQ(t.utc_offset, 9 * 3600);
  EXPECT_GT(t.seconds, 1'700'000'000);  // this test was written in 2026
}

// The text up to the milliseconds, as in 1970-01-01T00:00:00.000, is 23 characters long, so the
// offset starts at index 23.
TEST_F(SystemZone, UnknownZoneNameGivesUtc) {
  use("Nowhere/Atlantis");
  const ZonedTime t = SystemClock().now();
  EXPECT_EQ(t.utc_offset, 0);
  EXPECT_EQ(t.text().substr(23), "+00:00");
}

// An instant together with the zone name it is to be shown in.
struct Instant {
  std::string zone;
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};

// Seeded instants: spread over 1940..2040, and close around each zone's changes of offset.
std::vector<Instant> seeded_instants() {
  // The constant seed and the engine, whose sequence the C++ standard fixes, give the same
  // instants on each run, so a failure can be repeated. Plain remainders are used because the
  // library distributions may differ between implementations.
  std::mt19937_64 rng(20261215);
  std::vector<Instant> out;
  const auto ns = [&] { return std::uint32_t(rng() % 1'000'000'000); };
  // Draws n instants from at - spread to at + spread, both ends included: a spread of 7200 gives
  // 14401 possible seconds. Nine fixed distances follow, and the one at the change itself has no
  // fraction, so the first nanosecond of the new offset is tested.
  const auto add_around = [&](const std::string& zone, std::int64_t at, std::int64_t spread, int n) {
    for (int i = 0; i < n; ++i) out.push_back({zone, at - spread + std::int64_t(rng() % (2 * spread + 1)), ns()});
    // the instants themselves, a second before and on the minute
    for (std::int64_t d : {-61, -60, -1, 0, 1, 59, 60, 3599, 3600})
      out.push_back({zone, at + d, d == 0 ? 0 : ns()});
  };
  // The range starts at 1940-01-01 UTC and spans 36525 days, ending just before 2040-01-01.
  for (const std::string zone : {"Asia/Tokyo", "Europe/Berlin"})
    for (int i = 0; i < 300; ++i)
      out.push_back({zone, -946771200 + std::int64_t(rng() % 3155760000ull), ns()});
  // Berlin 2024: summer time from 01:00 UTC on 31 March, back at 01:00 UTC on 27 October (02:00..03:00 twice).
  add_around("Europe/Berlin", 1711846800, 7200, 200);
  add_around("Europe/Berlin", 1729990800, 7200, 200);
  // Berlin 2037, past the end of the zone file's table: the rule string takes over.
  add_around("Europe/Berlin", 2121901200, 7200, 40);
  add_around("Europe/Berlin", 2140045200, 7200, 40);
  // Tokyo kept summer time 1948..1951: into it at local midnight of 1948-05-02, out of it at 01:00 local on 1948-09-12.
  add_around("Asia/Tokyo", -683802000, 7200, 40);
  add_around("Asia/Tokyo", -672310800, 7200, 40);
  return out;
}

using orvek::testing::run_and_capture;

// A final newline adds no empty line, while empty lines in between are kept. The callers rely on
// this when they compare the number of lines with the number of inputs.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An empty field at the very end is dropped, so "a" followed by a tab gives one field. Callers
// check the field count before they index.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// Adds a folder for the files handed to the reference programs. Its name holds the process id, so
// test processes running side by side do not overwrite each other's input.
class ZoneAgreement : public SystemZone {
 protected:
  void SetUp() override {
    SystemZone::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("orvek-zone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SystemZone::TearDown();
  }
  std::filesystem::path dir_;
};

// The script answers each input line with four fields: local text, seconds of the minute's start,
// text of that minute, and UTC text. Comparing the seconds as well catches a minute that reads
// correctly but lies at another instant.
TEST_F(ZoneAgreement, LocalTextMinuteAndUtcAgreeWithPythonZoneinfo) {
  const auto instants = seeded_instants();
  {
    // The inner block closes the stream, so the whole file is written out before the script reads
    // it.
    std::ofstream in(dir_ / "instants");
    for (const auto& i : instants) in << i.zone << ' ' << i.seconds << ' ' << i.nanoseconds << '\n';
  }
  const auto reference = lines(run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                               "/src/base/tests/zone_times.py < " + (dir_ / "instants").string()));
  // Fatal on purpose: the loop below indexes the reference by the position of the input.
  ASSERT_EQ(reference.size(), instants.size());
  int checked = 0;
  for (std::size_t k = 0; k < instants.size(); ++k) {
    const auto& i = instants[k];
    // The list mixes zones, so the process zone is set anew before each conversion.
    use(i.zone);
    const auto want = split_tabs(reference[k]);
    ASSERT_EQ(want.size(), 4u);
    const ZonedTime t = ZonedTime::at(i.seconds, i.nanoseconds, TimeZone::system());
    const ZonedTime m = t.truncated_to_minute();
    const std::string where = i.zone + " @" + std::to_string(i.seconds);
    EXPECT_EQ(t.text(), want[0]) << where;
    EXPECT_EQ(std::to_string(m.seconds), want[1]) << where;
    EXPECT_EQ(m.text(), want[2]) << where;
    EXPECT_EQ(t.rfc3339_utc(), want[3]) << where;
    ++checked;
  }
  EXPECT_EQ(checked, int(instants.size()));
}

// One run of date has a single TZ, so each zone gets its own file and run, and mine keeps just
// that zone's instants in the order written.
TEST_F(ZoneAgreement, LocalTextAgreesWithGnuDate) {
  const auto instants = seeded_instants();
  for (const std::string zone : {"Asia/Tokyo", "Europe/Berlin"}) {
    std::vector<Instant> mine;
    {
      // Adding 1'000'000'000 and dropping the leading 1 pads the fraction to nine digits: 5 ns
      // becomes 000000005. For a negative instant, -5 s with 250'000'000 ns means -4.75 and is
      // written @-4.750000000.
      std::ofstream in(dir_ / "dates");
      for (const auto& i : instants) {
        if (i.zone != zone) continue;
        mine.push_back(i);
        // date reads "@S.F" as one signed number: a negative instant with a fraction is -(|S|-1).(1-F).
        if (i.seconds < 0 && i.nanoseconds > 0)
          in << "@-" << (-i.seconds - 1) << '.' << std::to_string(1'000'000'000 + (1'000'000'000 - i.nanoseconds)).substr(1)
             << '\n';
        else
          in << '@' << i.seconds << '.' << std::to_string(1'000'000'000 + i.nanoseconds).substr(1) << '\n';
      }
    }
    // %3N cuts the fraction to milliseconds and %:z writes the offset with a colon, which is the
    // form text() gives.
    const auto reference = lines(run_and_capture("TZ=" + zone + " date -f " + (dir_ / "dates").string() +
                                                 " '+%Y-%m-%dT%H:%M:%S.%3N%:z'"));
    ASSERT_EQ(reference.size(), mine.size()) << zone;
    use(zone);
    for (std::size_t k = 0; k < mine.size(); ++k)
      EXPECT_EQ(ZonedTime::at(mine[k].seconds, mine[k].nanoseconds, TimeZone::system()).text(), reference[k])
          << zone << " @" << mine[k].seconds;
  }
}

// The minute has to be found from the instant and its own offset. Going back through the local
// time would be ambiguous here: from_local picks the earlier 02:30, which would move the second
// instant back by an hour.
TEST_F(SystemZone, MinuteInsideTheRepeatedHourKeepsItsOwnOffset) {
  use("Europe/Berlin");
  // 2024-10-27 02:30:45 local, first in summer time (+02:00), an hour later again in winter time (+01:00).
  for (auto [seconds, text] : {std::pair<std::int64_t, const char*>{1729989045, "2024-10-27T02:30:00.000+02:00"},
                               {1729992645, "2024-10-27T02:30:00.000+01:00"}}) {
    const ZonedTime m = ZonedTime::at(seconds, 5, TimeZone::system()).truncated_to_minute();
    EXPECT_EQ(m.text(), text);
    EXPECT_EQ(m.seconds, seconds - 45);
  }
}

// The day count also accepts days and months out of range and carries them on: 2023-02-29 counts
// as 1 March, 2023-13-01 as 1 January 2024, and 2024-01-00 as 31 December 2023. Telling real dates
// apart is left to is_calendar_date, so callers with unchecked input need both.
TEST(CivilDays, DaysAndCalendarDates) {
  struct Case {
    std::int64_t y;
    std::uint32_t m, d;
    std::int64_t days;
    bool valid;
  } cases[] = {
      {1970, 1, 1, 0, true},         {1969, 12, 31, -1, true},      {2000, 3, 1, 11017, true},
      {2024, 2, 29, 19782, true},    {2023, 2, 29, 19417, false},   {1900, 2, 29, -25508, false},
      {2000, 2, 29, 11016, true},    {2024, 4, 31, 19844, false},   {2023, 13, 1, 19723, false},
      {9999, 12, 31, 2932896, true}, {2024, 1, 0, 19722, false},    {1, 1, 1, -719162, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(is_calendar_date(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_FALSE(is_calendar_date(2024, 0, 1));
}

TEST(Rfc3339, ParsesWithAMandatoryOffset) {
  struct Case {
    const char* text;
    // Empty where the text must be refused; the two fields after it are then not looked at.
    std::optional<std::int64_t> seconds;
    std::uint32_t nanos;
    std::int32_t offset;
  } cases[] = {
      {"2024-05-01T12:34:56.789+09:00", 1714534496, 789'000'000, 32400},
      {"2024-05-01T03:34:56Z", 1714534496, 0, 0},
      {"2024-05-01t03:34:56z", 1714534496, 0, 0},
      {"2024-05-01T03:34:56.1234567891234Z", 1714534496, 123'456'789, 0},
      {"2024-05-01T03:04:56-02:30", 1714541696, 0, -9000},
      {"2016-12-31T23:59:60Z", 1483228800, 0, 0},  // the leap second reads as the next one
      {"2024-05-01T03:34:56", std::nullopt, 0, 0},
      {"2024-05-01 03:34:56Z", std::nullopt, 0, 0},
      {"2024-05-01T03:34:56.Z", std::nullopt, 0, 0},
      {"2024-05-01T03:34:56+0900", std::nullopt, 0, 0},
      {"2024-05-01T03:34:56+09", std::nullopt, 0, 0},
      {"2024-02-30T00:00:00Z", std::nullopt, 0, 0},
      {"2024-05-01T24:00:00Z", std::nullopt, 0, 0},
      {"2024-05-01T03:34:56Z ", std::nullopt, 0, 0},
      {"2024-5-01T03:34:56Z", std::nullopt, 0, 0},
      {"", std::nullopt, 0, 0},
  };
  // Digits past the ninth are cut. The offset is subtracted to reach UTC: 03:04:56-02:30 is
  // 05:34:56Z, or 1714541696.
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.seconds.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->seconds, *c.seconds) << c.text;
    EXPECT_EQ(t->nanoseconds, c.nanos) << c.text;
    EXPECT_EQ(t->utc_offset, c.offset) << c.text;
  }
}

// 01:30 at +09:00 is 16:30 UTC on the day before. For -5400 s the sign is written once and the
// hours and minutes come from the magnitude, giving -01:30.
TEST(FromLocal, FixedZoneAndSecondsText) {
  const auto t = ZonedTime::from_local({2024, 5, 2, 1, 30, 0, 0}, TimeZone::fixed(9 * 3600));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text_seconds(), "2024-05-02T01:30:00+09:00");
  EXPECT_EQ(t->seconds, 1714581000);
  EXPECT_EQ(ZonedTime::at(0, 0, TimeZone::fixed(-5400)).text_seconds(), "1969-12-31T22:30:00-01:30");
}

// On 31 March 02:30 does not exist. Read with the winter offset it is 01:30 UTC, which local
// clocks show as 03:30+02:00. On 27 October it happens twice, and the summer one, 00:30 UTC, is
// taken.
TEST_F(SystemZone, FromLocalTakesTheEarlierOfARepeatedTimeAndMovesAGapForward) {
  use("Europe/Berlin");
  const auto gap = ZonedTime::from_local({2024, 3, 31, 2, 30, 0, 0}, TimeZone::system());
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->text_seconds(), "2024-03-31T03:30:00+02:00");
  const auto fold = ZonedTime::from_local({2024, 10, 27, 2, 30, 0, 0}, TimeZone::system());
  ASSERT_TRUE(fold);
  EXPECT_EQ(fold->text_seconds(), "2024-10-27T02:30:00+02:00");
  EXPECT_EQ(fold->seconds, 1729989000);
}

TEST_F(ZoneAgreement, FromLocalAgreesWithPythonZoneinfo) {
  struct Local {
    std::string zone;
    LocalDateTime l;
  };
  std::vector<Local> locals;
  std::mt19937_64 rng(5);
  // Every quarter hour of the days around the changes, and seeded local times across the years.
  for (const char* zone : {"Europe/Berlin", "Asia/Tokyo"}) {
    // Both zones get all four days. q counts quarter hours, so q = 9 is hour 2 and minute 15, and
    // 96 of them fill a day, including the skipped and repeated hours.
    for (const auto& [y, m, d] : {std::tuple{2024, 3u, 31u}, {2024, 10u, 27u}, {1948, 5u, 2u}, {1951, 9u, 8u}})
      for (std::uint32_t q = 0; q < 96; ++q) locals.push_back({zone, {y, m, d, q / 4, q % 4 * 15, 0, 0}});
    // Days stop at 28 so that any drawn month has the date; the years run from 1950 to 2039.
    for (int n = 0; n < 300; ++n)
      locals.push_back({zone,
                        {1950 + static_cast<std::int64_t>(rng() % 90), 1 + static_cast<std::uint32_t>(rng() % 12),
                         1 + static_cast<std::uint32_t>(rng() % 28), static_cast<std::uint32_t>(rng() % 24),
                         static_cast<std::uint32_t>(rng() % 60), static_cast<std::uint32_t>(rng() % 60), 0}});
  }
  {
    std::ofstream in(dir_ / "locals");
    for (const auto& [zone, l] : locals)
      in << zone << ' ' << l.year << ' ' << l.month << ' ' << l.day << ' ' << l.hour << ' ' << l.minute << ' '
         << l.second << '\n';
  }
  const auto reference = lines(run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                               "/src/base/tests/local_instants.py < " +
                                               (dir_ / "locals").string()));
  ASSERT_EQ(reference.size(), locals.size());
  // The script gives two fields for each local time, the instant and its text, so a wrong choice
  // between two offsets shows up in both.
  for (std::size_t k = 0; k < locals.size(); ++k) {
    use(locals[k].zone);
    const auto want = split_tabs(reference[k]);
    ASSERT_EQ(want.size(), 2u);
    const auto t = ZonedTime::from_local(locals[k].l, TimeZone::system());
    ASSERT_TRUE(t) << reference[k];
    EXPECT_EQ(std::to_string(t->seconds), want[0]) << locals[k].zone << " line " << k;
    EXPECT_EQ(t->text_seconds(), want[1]) << locals[k].zone << " line " << k;
  }
}

}  // namespace
}  // namespace orvek
