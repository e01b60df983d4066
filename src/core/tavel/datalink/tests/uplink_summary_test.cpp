#include "core/tavel/datalink/uplink_summary.h"

#include <gtest/gtest.h>

namespace orvek::datalink {
namespace {

using json::Value;

TEST(UplinkSummary, Tail) {
  const DetailMap m{{"train_no", Value("1234M")}, {"direction", Value("up")}, {"id14", Value("0x1a2b")}};
  EXPECT_EQ(tail_summary_text(&m), "1234M up id0x1a2b");
  const DetailMap wrong{{"train_no", Value()}, {"direction", Value(1)}, {"id14", Value(5)}};
  EXPECT_EQ(tail_summary_text(&wrong), "- - id");
  EXPECT_EQ(tail_summary_text(nullptr), "- - id");
}

TEST(UplinkSummary, Report) {
  const DetailMap full{{"train_no", Value("回1234M")},
                       {"data_time", Value("2024-05-01T12:34:56+09:00")},
                       {"position_counter", Value(12345)},
                       {"linked_a", Value(true)},
                       {"verified_fields", Value(DetailMap{{"dispatch_notice", Value(true)}})}};
  EXPECT_EQ(report_summary_text(&full), "回1234M 12:34:56 位置12.345km 通告あり (A連結)");
  EXPECT_EQ(report_summary_text(nullptr), "- - 位置0.000km");
  struct Case {
    DetailMap m;
    const char* out;
  } cases[] = {
      {{{"data_time", Value("2024-05-01T12:34:5")}}, "- - 位置0.000km"},
      {{{"data_time", Value("2024-05-01T12:34:56")}}, "- 12:34:56 位置0.000km"},
      {{{"data_time", Value("2024-05-01T12:34:5あ")}}, "- - 位置0.000km"},
      {{{"data_time", Value("2024-05-01Tあ:34:56")}}, "- あ:34:5 位置0.000km"},
      {{{"position_counter", Value(12.0)}}, "- - 位置0.000km"},
      {{{"position_counter", Value(7)}}, "- - 位置0.007km"},
      {{{"accepted_by", Value()}}, "- - 位置0.000km (FEC)"},
      {{{"linked_a", Value(1)}}, "- - 位置0.000km"},
      {{{"verified_fields", Value("x")}}, "- - 位置0.000km"},
      {{{"verified_fields", Value(DetailMap{})}}, "- - 位置0.000km"},
  };
  for (const Case& c : cases) EXPECT_EQ(report_summary_text(&c.m), c.out);
}

TEST(UplinkSummary, Class) {
  struct Case {
    DetailMap m;
    const char* out;
  } cases[] = {
      {{}, "クラス"},
      {{{"class_label", Value("E233系")}}, "E233系()"},
      {{{"class_code", Value("00af")}, {"class_label", Value("E233系")}}, "E233系(00af)"},
      {{{"class_code", Value(12)}}, "クラス12"},
      {{{"class_code", Value()}}, "クラス"},
      {{{"class_code", Value("0012")}, {"class_label", Value(3)}}, "クラス0012"},
  };
  for (const Case& c : cases) EXPECT_EQ(class_summary_text(&c.m), c.out);
}

}  // namespace
}  // namespace orvek::datalink
