#include "engine/recording_start.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "engine/session.h"

namespace orvek::engine {
namespace {

TEST(ParseStartedUtc, TheRecordersForm) {
  const auto t = parse_started_utc("20240102_030405678");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rfc3339_utc(), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(parse_started_utc("20240229_235959999")->rfc3339_utc(), "2024-02-29T23:59:59.999Z");
}

TEST(ParseStartedUtc, AnythingElseIsNoStartTime) {
  const char* bad[] = {
      "2024010_030405678",    // 17 characters
      "2024010200304056789",  // 19
      "20240102-030405678",   // "-" at index 8
      "20241302_030405678",   // month 13
      "20240002_030405678",   // month 0
      "20230229_030405678",   // no 29 February in 2023
      "20240100_030405678",   // day 0
      "20240102_240405678",   // hour 24
      "20240102_036005678",   // minute 60
      "20240102_030460678",   // second 60
      "2024+102_030405678",   // a sign is no digit
      "20240102_03040567a",
      "",
  };
  for (const char* t : bad) EXPECT_FALSE(parse_started_utc(t)) << t;
}

TEST(FirstSampleInstant, PreRollIsSubtracted) {
  const ZonedTime start = *parse_started_utc("20240102_030405678");
  EXPECT_EQ(first_sample_instant(start, 48'000, 2'400'000).rfc3339_utc(), "2024-01-02T03:04:05.658Z");
  EXPECT_EQ(first_sample_instant(start, 0, 2'400'000), start);
  // A second and more of pre-roll borrows from the seconds.
  EXPECT_EQ(first_sample_instant(start, 3'000'000, 2'400'000).rfc3339_utc(), "2024-01-02T03:04:04.428Z");
}

TEST(FirstSampleInstant, NotANumberAndSaturation) {
  const ZonedTime start = *parse_started_utc("20240102_030405678");
  // 0 / 0: not a number, no shift.
  EXPECT_EQ(first_sample_instant(start, 0, 0.0), start);
  // A rate of 0 saturates the span at about 292 years, which still is an instant.
  const ZonedTime far = first_sample_instant(start, 1, 0.0);
  EXPECT_EQ(start.seconds - far.seconds, std::numeric_limits<std::int64_t>::max() / 1'000'000'000 +
                                             (start.nanoseconds < 854'775'807u ? 1 : 0));
  // At the edge of the instant range the start is kept.
  const ZonedTime edge = ZonedTime::at(std::numeric_limits<std::int64_t>::min() + 5, 0, TimeZone::utc());
  EXPECT_EQ(first_sample_instant(edge, 48'000'000, 2'400'000), edge);
}

TEST(BlockQueueCapacity, FourSecondsOfBlocks) {
  struct Case {
    double rate;
    std::size_t capacity;
  };
  const Case cases[] = {
      {2'400'000, 37}, {250'000, 4}, {0, 2}, {std::nan(""), 2}, {-1e6, 2}, {131072, 2}, {131073, 3},
      {std::numeric_limits<double>::infinity(), static_cast<std::size_t>(std::numeric_limits<std::uint64_t>::max())},
  };
  for (const Case& c : cases) EXPECT_EQ(block_queue_capacity(c.rate), c.capacity) << c.rate;
}

}  // namespace
}  // namespace orvek::engine
