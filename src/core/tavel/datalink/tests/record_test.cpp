/*
 * Checks how detail values become text and JSON, and how table lookups are written out beside the
 * codes they came from. Detail maps go through the text helpers and add_class_fields, while raw
 * bytes go through line_code_json with a TableSet. JSON is compared as compact text, so sorted
 * keys and explicit nulls matter as much as the values.
 */
#include "core/tavel/datalink/record.h"

#include <gtest/gtest.h>

#include "base/json/write.h"

namespace orvek::datalink {
namespace {

TEST(RecordValues, TextOfEachKind) {
  DetailMap m{{"s", json::Value("abc")}, {"n", json::Value(12)}, {"e", json::Value("")},
              {"o", json::Value(DetailMap{{"b", json::Value(true)}, {"a", json::Value()}})}};
  EXPECT_EQ(value_or_null(m, "missing"), json::Value());
  EXPECT_EQ(value_or_null(m, "n"), json::Value(12));
  EXPECT_EQ(value_text(json::Value()), "");
  EXPECT_EQ(value_text(m.find("s") ? *m.find("s") : json::Value()), "abc");
  EXPECT_EQ(value_text(json::Value(12)), "12");
  EXPECT_EQ(value_text(*m.find("o")), R"({"a":null,"b":true})");
  EXPECT_EQ(value_text_or(json::Value(), "-"), "-");
  // An empty string takes the fallback just as null does, while false below counts as a value and
  // keeps its text.
  EXPECT_EQ(value_text_or(*m.find("e"), "-"), "-");
  EXPECT_EQ(value_text_or(json::Value(false), "-"), "false");
}

TEST(RecordValues, CompactText) {
  struct Case {
    const char* in;
    // The limit counts characters, not bytes: with 3, the kana case keeps three kana, nine bytes
    // in UTF-8, and the leading spaces use up none of it.
    std::size_t n;
    bool keep;
    const char* out;
  } cases[] = {
      {"A<0d>B", 40, false, "AB"},
      {"A\r\nB", 40, false, "A B"},
      {"A\r\nB", 40, true, "A\nB"},
      {"A<0D>B<0g>", 40, false, "AB<0g>"},
      {"A<0", 40, false, "A<0"},
      {"x\u00B7y\u2026\u2026z", 40, false, "xy\u2026z"},
      {"  あいうえお  ", 3, false, "あいう"},
      {"a\n\n\nb", 40, false, "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_text(c.in, c.n, c.keep), c.out) << c.in;
}

TEST(RecordValues, ClassFieldsLookUpInLowerCase) {
  auto classes = std::make_shared<ClassTable>();
  (*classes)["00af"] = ClassEntry{"E233系", "東", ""};
  (*classes)["0012"] = ClassEntry{"205系", "", ""};
  DetailMap hit{{"class_code", json::Value("00AF")}};
  // 00AF finds the key 00af, but class_code keeps its upper-case spelling in the map.
  add_class_fields(*classes, hit);
  EXPECT_EQ(json::write_compact(json::Value(hit)),
            R"({"class_code":"00AF","class_fleet":"東","class_label":"E233系"})");
  DetailMap no_fleet{{"class_code", json::Value("0012")}};
  add_class_fields(*classes, no_fleet);
  EXPECT_EQ(no_fleet.find("class_fleet"), nullptr);
  EXPECT_EQ(*no_fleet.find("class_label"), json::Value("205系"));
  for (json::Value v : {json::Value("ffff"), json::Value(12), json::Value()}) {
    DetailMap m{{"class_code", v}};
    add_class_fields(*classes, m);
    EXPECT_EQ(m.size(), 1u);
  }
}

TEST(RecordValues, LineCodeObject) {
  TableSet t;
  // The first byte is the line and 0x2C is code 44; code 45 has no entry, so only its station and
  // evidence become null.
  t.stations[StationKey{0x1A, 44}] = StationEntry{"東京", "validated"};
  const std::uint8_t hit[] = {0x1A, 0x00, 0x2C};
  const std::uint8_t miss[] = {0x1A, 0x00, 0x2D};
  EXPECT_EQ(json::write_compact(line_code_json(t, hit)),
            R"({"code":44,"evidence":"validated","hex":"1a002c","line":"0x1a","station":"東京"})");
  EXPECT_EQ(json::write_compact(line_code_json(t, miss)),
            R"({"code":45,"evidence":null,"hex":"1a002d","line":"0x1a","station":null})");
}

}  // namespace
}  // namespace orvek::datalink
