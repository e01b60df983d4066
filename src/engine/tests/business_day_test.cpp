#include "engine/business_day.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "run_tool.h"
#include "system_zone.h"

namespace orvek::engine {
namespace {

ZonedTime local_time(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
                     std::uint32_t s, TimeZone zone) {
  return *ZonedTime::from_local(LocalDateTime{y, mo, d, h, mi, s, 0}, zone);
}

TEST(BusinessDay, TheDayBeginsAtTheBoundaryHour) {
  struct Case {
    std::uint32_t hour, minute, second;
    std::uint8_t boundary;
    const char* day;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "2024-05-01"},   {23, 59, 59, 0, "2024-05-01"}, {3, 59, 59, 4, "2024-04-30"},
      {4, 0, 0, 4, "2024-05-01"},   {2, 30, 0, 3, "2024-04-30"},   {3, 0, 0, 3, "2024-05-01"},
      {0, 0, 0, 23, "2024-04-30"},  {23, 0, 0, 23, "2024-05-01"},  {0, 0, 0, 255, "2024-04-20"},
  };
  for (const TimeZone zone : {TimeZone::fixed(9 * 3600), TimeZone::utc(), TimeZone::fixed(-(3 * 3600 + 1800))}) {
    for (const auto& c : cases) {
      const ZonedTime t = local_time(2024, 5, 1, c.hour, c.minute, c.second, zone);
      EXPECT_EQ(business_day_text(t, c.boundary), c.day)
          << t.text() << " boundary " << int{c.boundary} << " offset " << zone.fixed_offset();
    }
  }
  // Nanoseconds do not move the day.
  const ZonedTime t = local_time(2024, 5, 1, 3, 59, 59, TimeZone::fixed(9 * 3600));
  EXPECT_EQ(business_day_text(ZonedTime::at(t.seconds, 999'999'999, t.zone), 4), "2024-04-30");
}

TEST(BusinessDay, EdgesOfTheRange) {
  // A year of five digits keeps its sign.
  EXPECT_EQ(business_day_text(ZonedTime::at(253402300800, 0, TimeZone::utc()), 0), "+10000-01-01");
  EXPECT_EQ(business_day_text(ZonedTime::at(0, 0, TimeZone::utc()), 3), "1969-12-31");
}

// Sets TZ for the test, and restores it.
class SystemZoneDay : public ::testing::Test {
 protected:
  static void use(const char* zone) { testing::SystemZoneScope::use(zone); }
  testing::SystemZoneScope zone_;
};

// Every quarter hour of the two days around each of Berlin's 2024 clock changes (and the same instants in
// Tokyo), for boundaries 0, 3 and 4, against GNU date reading the instant moved back by the boundary.
TEST_F(SystemZoneDay, AgreesWithGnuDateAcrossClockChanges) {
  std::vector<std::int64_t> instants;
  for (const std::int64_t start : {std::int64_t{1711756800}, std::int64_t{1729900800}})  // 03-30, 10-26 00:00Z
    for (std::int64_t t = start; t < start + 3 * 86400; t += 900) instants.push_back(t);
  testing::TempFile file("instants");
  for (const char* zone : {"Europe/Berlin", "Asia/Tokyo"}) {
    for (const std::uint8_t boundary : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{4}}) {
      {
        std::ofstream out(file.path());
        for (const auto t : instants) out << '@' << t - std::int64_t{boundary} * 3600 << '\n';
      }
      const auto reference = testing::lines_of(
          testing::run_and_capture(std::string("TZ=") + zone + " date -f " + file.path().string() + " +%F"));
      ASSERT_EQ(reference.size(), instants.size()) << zone;
      use(zone);
      for (std::size_t i = 0; i < instants.size(); ++i)
        EXPECT_EQ(business_day_text(ZonedTime::at(instants[i], 0, TimeZone::system()), boundary), reference[i])
            << zone << " @" << instants[i] << " boundary " << int{boundary};
    }
  }
}

TEST_F(SystemZoneDay, ElapsedHoursCountAcrossTheSpringChange) {
  use("Europe/Berlin");
  // 2024-03-31: 02:00 CET became 03:00 CEST. Three elapsed hours before 03:30 CEST is 23:30 CET of the 30th, so
  // with boundary 3 the new business day begins at 04:00 local time that morning.
  const auto at = [](std::uint32_t h, std::uint32_t m) {
    return local_time(2024, 3, 31, h, m, 0, TimeZone::system());
  };
  EXPECT_EQ(business_day_text(at(3, 30), 3), "2024-03-30");
  EXPECT_EQ(business_day_text(at(3, 59), 3), "2024-03-30");
  EXPECT_EQ(business_day_text(at(4, 0), 3), "2024-03-31");
  use("Asia/Tokyo");
  EXPECT_EQ(business_day_text(local_time(2024, 3, 31, 3, 59, 59, TimeZone::system()), 4), "2024-03-30");
  EXPECT_EQ(business_day_text(local_time(2024, 3, 31, 4, 0, 0, TimeZone::system()), 4), "2024-03-31");
}

}  // namespace
}  // namespace orvek::engine
