/*
 * Table-driven checks of the three functions that turn a record's detail object into one line of
 * display text. Each test builds a local table of detail objects with their expected strings,
 * passes each object by address and compares the whole result, so spacing and flag order count
 * too. A final call with a null pointer expects the same text as an empty object. No state is
 * shared between tests.
 */
#include "core/tavel/datalink/uplink_summary.h"

#include <gtest/gtest.h>

#include <string>

namespace orvek::datalink {
namespace {

using json::Object;
using json::Value;

struct SummaryCase {
  // Printed when a row fails; EXPECT_EQ does not stop the loop, so the name tells which rows
  // broke.
  const char* name;
  Object detail;
  std::string text;
};

// A value of the wrong type reads like a missing one: the number 1234 as train_no gives "-", and a
// non-text id14 leaves a bare "id".
TEST(TailSummaryText, TrainDirectionAndId) {
  const SummaryCase cases[] = {
      {"full", {{"train_no", "1234M"}, {"direction", "up"}, {"id14", "0x1a2b"}}, "1234M up id0x1a2b"},
      {"empty", {}, "- - id"},
      {"wrong_types", {{"train_no", 1234}, {"direction", nullptr}, {"id14", 7}}, "- - id"},
  };
  for (const SummaryCase& c : cases) EXPECT_EQ(tail_summary_text(&c.detail), c.text) << c.name;
  EXPECT_EQ(tail_summary_text(nullptr), "- - id");
}

TEST(ReportSummaryText, TimePositionAndFlags) {
  // The time shown is bytes 11 to 18 of data_time, so 19 bytes are the minimum. The position is an
  // integer split at the thousands with three padded decimals: 7 gives 0.007, while floats and
  // negatives fall back to 0.000. The largest 64-bit value must keep all its digits, which a
  // double would lose. An accepted_by key adds (FEC) even when null, but linked_a must be boolean
  // true.
  const SummaryCase cases[] = {
      {"full",
       {{"train_no", "回1234M"},
        {"data_time", "2024-05-01T12:34:56+09:00"},
        {"position_counter", 12345},
        {"linked_a", true},
        {"verified_fields", Object{{"dispatch_notice", true}}}},
       "回1234M 12:34:56 位置12.345km(未検証) 通告あり (A連結)"},
      {"empty", {}, "- - 位置0.000km(未検証)"},
      {"time_of_19_bytes", {{"data_time", "2024-05-01T12:34:56"}}, "- 12:34:56 位置0.000km(未検証)"},
      {"time_of_18_bytes", {{"data_time", "2024-05-01T12:34:5"}}, "- - 位置0.000km(未検証)"},
      // A multi-byte character across byte 11 or byte 19 cannot be cut.
      {"time_cuts_a_character", {{"data_time", "2024-05-01\xE6\x97\xA5" "2:34:56+09:00"}}, "- - 位置0.000km(未検証)"},
      {"time_ends_inside_a_character", {{"data_time", "2024-05-01T12:34:5\xE6\x97\xA5"}}, "- - 位置0.000km(未検証)"},
      {"position_small", {{"position_counter", 7}}, "- - 位置0.007km(未検証)"},
      {"position_float", {{"position_counter", 12345.0}}, "- - 位置0.000km(未検証)"},
      {"position_negative", {{"position_counter", -5}}, "- - 位置0.000km(未検証)"},
      {"position_huge", {{"position_counter", std::uint64_t{18446744073709551615u}}},
       "- - 位置18446744073709551.615km(未検証)"},
      {"fec_with_null", {{"accepted_by", nullptr}}, "- - 位置0.000km(未検証) (FEC)"},
      {"verified_not_object", {{"verified_fields", true}}, "- - 位置0.000km(未検証)"},
      {"verified_without_notice", {{"verified_fields", Object{{"other", true}}}}, "- - 位置0.000km(未検証)"},
      {"notice_false", {{"verified_fields", Object{{"dispatch_notice", false}}}}, "- - 位置0.000km(未検証)"},
      {"linked_not_bool", {{"linked_a", 1}}, "- - 位置0.000km(未検証)"},
      {"all_flags_in_order",
       {{"accepted_by", "outer"}, {"linked_a", true}, {"verified_fields", Object{{"dispatch_notice", true}}}},
       "- - 位置0.000km(未検証) 通告あり (A連結) (FEC)"},
      // No block checked train and time either.
      {"unverified", {{"reception", "unverified"}, {"linked_a", true}}, "- - 位置0.000km(未検証) (A連結) (未検証)"},
      {"reception_other", {{"reception", "partial"}}, "- - 位置0.000km(未検証)"},
      {"reception_not_text", {{"reception", false}}, "- - 位置0.000km(未検証)"},
  };
  for (const SummaryCase& c : cases) EXPECT_EQ(report_summary_text(&c.detail), c.text) << c.name;
  EXPECT_EQ(report_summary_text(nullptr), "- - 位置0.000km(未検証)");
}

TEST(ClassSummaryText, LabelAndCode) {
  // Unlike the train number, a class code that is not text is still printed: 12 and false appear
  // as written, null as nothing. The label counts only when it is text, and then keeps its
  // parentheses even with no code.
  const SummaryCase cases[] = {
      {"label_and_code", {{"class_code", "00af"}, {"class_label", "快速"}}, "快速(00af)"},
      {"code_only", {{"class_code", "00af"}}, "クラス00af"},
      {"number_code", {{"class_code", 12}}, "クラス12"},
      {"bool_code", {{"class_code", false}}, "クラスfalse"},
      {"null_code", {{"class_code", nullptr}}, "クラス"},
      {"nothing", {}, "クラス"},
      {"label_without_code", {{"class_label", "快速"}}, "快速()"},
      {"label_not_text", {{"class_code", "0001"}, {"class_label", 5}}, "クラス0001"},
  };
  for (const SummaryCase& c : cases) EXPECT_EQ(class_summary_text(&c.detail), c.text) << c.name;
  EXPECT_EQ(class_summary_text(nullptr), "クラス");
}

}  // namespace
}  // namespace orvek::datalink
