#include "core/tavel/datalink/codes/date_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ParseBcdDatetime, Stamps) {
  struct Case {
    Bytes bytes;
    bool with_seconds;
    std::optional<DateTimeFields> want;
  };
  const Case cases[] = {
      {{0x24, 0x02, 0x29, 0x12, 0x00}, false, DateTimeFields{2024, 2, 29, 12, 0, 0}},
      {{0x23, 0x02, 0x29, 0x12, 0x00}, false, std::nullopt},  // 2023 is no leap year
      {{0x00, 0x02, 0x29, 0x00, 0x00}, false, DateTimeFields{2000, 2, 29, 0, 0, 0}},
      {{0x24, 0x13, 0x01, 0x00, 0x00}, false, std::nullopt},  // month 13
      {{0x24, 0x00, 0x01, 0x00, 0x00}, false, std::nullopt},  // month 0
      {{0x24, 0x01, 0x32, 0x00, 0x00}, false, std::nullopt},  // day 32
      {{0x24, 0x04, 0x31, 0x00, 0x00}, false, std::nullopt},  // April 31
      {{0x24, 0x01, 0x00, 0x00, 0x00}, false, std::nullopt},  // day 0
      {{0x24, 0x01, 0x15, 0x24, 0x00}, false, std::nullopt},  // hour 24
      {{0x24, 0x01, 0x15, 0x23, 0x60}, false, std::nullopt},  // minute 60
      {{0x24, 0x01, 0x1A, 0x00, 0x00}, false, std::nullopt},  // nibble A
      {{0x2F, 0x01, 0x15, 0x00, 0x00}, false, std::nullopt},  // nibble F in the year
      {{0x99, 0x12, 0x31, 0x23, 0x59}, false, DateTimeFields{2099, 12, 31, 23, 59, 0}},
      {{0x24, 0x01, 0x15, 0x09, 0x30, 0x45}, true, DateTimeFields{2024, 1, 15, 9, 30, 45}},
      {{0x24, 0x01, 0x15, 0x09, 0x30, 0x59}, true, DateTimeFields{2024, 1, 15, 9, 30, 59}},
      {{0x24, 0x01, 0x15, 0x09, 0x30, 0x60}, true, std::nullopt},  // pattern allows 60, calendar not
      {{0x24, 0x01, 0x15, 0x09, 0x30, 0x62}, true, std::nullopt},
      {{0x24, 0x01, 0x15, 0x09, 0x30, 0x45}, false, std::nullopt},  // six bytes need the seconds table
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_bcd_datetime(c.bytes, c.bytes.size(), c.with_seconds), c.want)
        << ::testing::PrintToString(c.bytes);
}

TEST(ParseBcdDatetime, LeapCenturies) {
  // The year is always 20YY, so 2100 cannot be written; the calendar rule itself is checked directly.
  EXPECT_TRUE(is_valid_datetime({2000, 2, 29, 0, 0, 0}));
  EXPECT_FALSE(is_valid_datetime({2100, 2, 29, 0, 0, 0}));
  EXPECT_TRUE(is_valid_datetime({2096, 2, 29, 0, 0, 0}));
  EXPECT_FALSE(is_valid_datetime({2024, 2, 30, 0, 0, 0}));
}

TEST(ParseBcdDatetime, ShortOrOversizedInput) {
  const Bytes five{0x24, 0x02, 0x29, 0x12, 0x00};
  EXPECT_FALSE(parse_bcd_datetime(Bytes{0x24, 0x02, 0x29, 0x12}, 5, false)) << "fewer bytes than n";
  EXPECT_FALSE(parse_bcd_datetime(Bytes{}, 5, false));
  EXPECT_FALSE(parse_bcd_datetime(five, 4, false)) << "a stamp is five or six bytes";
  EXPECT_FALSE(parse_bcd_datetime(Bytes(9, 0x11), 9, true));
  // Only the first n bytes are read.
  EXPECT_EQ(parse_bcd_datetime(Bytes{0x24, 0x02, 0x29, 0x12, 0x00, 0xFF, 0xFF}, 5, false),
            (DateTimeFields{2024, 2, 29, 12, 0, 0}));
}

TEST(FormatDatetime, ValidAndInvalid) {
  EXPECT_EQ(format_datetime(2024, 1, 5, 7, 3, 9), "2024-01-05T07:03:09");
  EXPECT_EQ(format_datetime(2024, 1, 15, 9, 30, 0), "2024-01-15T09:30:00");
  EXPECT_EQ(format_datetime(1, 12, 31, 23, 59, 59), "0001-12-31T23:59:59");
  EXPECT_EQ(format_datetime(10000, 1, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(format_datetime(0, 1, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(format_datetime(2024, 6, 31, 0, 0, 0), std::nullopt);
  EXPECT_EQ(format_datetime(2024, 1, 1, 0, 0, 60), std::nullopt);
}

TEST(MatchStampFields, BacktracksOverAlternatives) {
  StampSlices found;
  // Without the need to end at the text's end the first alternatives win: "1" then "2" for month "12".
  auto m = match_stamp_fields("20241231", 0, stamp_field_table(false).first(3), found);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.end, 8u);
  ASSERT_EQ(found.count, 3u);
  EXPECT_EQ(found.items[0], "2024");
  EXPECT_EQ(found.items[1], "12");
  EXPECT_EQ(found.items[2], "31");

  // Day " 5": the space alternative.
  found = {};
  m = match_stamp_fields("202401 5", 0, stamp_field_table(false).first(3), found);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(found.items[2], " 5");

  // Month "1" alone when what follows cannot be a two-digit month's day: "2024" "1" "9" ...
  found = {};
  m = match_stamp_fields("202419", 0, stamp_field_table(false).first(3), found);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(found.items[1], "1");
  EXPECT_EQ(found.items[2], "9");

  found = {};
  m = match_stamp_fields("20x4", 0, stamp_field_table(false), found);
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(found.count, 0u) << "a failed match leaves no slices";
  EXPECT_TRUE(match_stamp_fields("abc", 3, {}, found).ok) << "no entries left";
  EXPECT_FALSE(match_stamp_fields("2024", 9, stamp_field_table(false), found).ok) << "start past the end";
}

}  // namespace
}  // namespace orvek::datalink
