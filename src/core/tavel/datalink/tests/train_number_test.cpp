/*
 * Checks how train numbers and car names are built from raw bytes. The first half goes from the
 * number and suffix, through the kind abbreviation, to the four-byte field read out of a slot's
 * bits. The second half uses a small table set from car_tables and checks the names made from a
 * car code or a code text, with the line deciding between ordinary and metro naming. Throughout, a
 * value that can't be read comes back as nullopt and not as an empty string.
 */
#include "core/tavel/datalink/train_number.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvek::datalink {
namespace {

using std::nullopt;
using Text = std::optional<std::string>;

// ---- train numbers ---------------------------------------------------------------------------------------

TEST(TrainNoText, DigitsAndSuffixes) {
  // The two digit bytes hold four decimal digits, and suffix codes 1 to 26 are the letters A to Z:
  // 01 23 with 13 gives 123M, the leading zero dropped. Codes 0 and 255 both mean no suffix. A
  // number of zero needs a suffix to count: 00 00 with 4 is 0D, but with 0 there is no text.
  struct Case {
    std::uint8_t d1, d2, suffix;
    Text text;
  };
  const Case cases[] = {
      {0x01, 0x23, 13, "123M"},   {0x00, 0x00, 4, "0D"},     {0x12, 0x34, 0, "1234"},
      {0x00, 0x05, 0, "5"},       {0x99, 0x99, 1, "9999A"},  {0x12, 0x34, 26, "1234Z"},
      {0x12, 0x34, 27, "1234甲"}, {0x12, 0x34, 28, "1234乙"}, {0x12, 0x34, 29, "1234丙"},
      {0x12, 0x34, 30, "1234デ"}, {0x12, 0x34, 31, "1234KR"}, {0x12, 0x34, 32, "1234SR"},
      {0x12, 0x34, 33, "1234HB"}, {0x12, 0x34, 34, "1234CK"}, {0x12, 0x34, 35, "1234入"},
      {0x12, 0x34, 255, "1234"},  {0x00, 0x00, 1, "0A"},
      // Absent: invalid suffix codes, zero without a suffix, bad digit bytes.
      {0x12, 0x34, 36, nullopt},  {0x12, 0x34, 254, nullopt}, {0x00, 0x00, 0, nullopt},
      {0x00, 0x00, 255, nullopt}, {0x9A, 0x00, 1, nullopt},   {0xA0, 0x00, 1, nullopt},
      {0x12, 0x3A, 0, nullopt},   {0x12, 0xA3, 0, nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(train_no_text(c.d1, c.d2, c.suffix), c.text)
        << std::hex << int(c.d1) << " " << int(c.d2) << " suffix " << std::dec << int(c.suffix);
  }
}

TEST(TrainKindAbbrev, WholeTable) {
  const std::map<int, std::string> table = {
      {1, "荷"},     {2, "混"},     {3, "回"},     {4, "試"},     {5, "工"},     {6, "雪"},     {7, "救"},
      {8, "配"},     {9, "単"},     {10, "試単"},  {20, "延"},    {21, "延荷"},  {22, "延混"},  {23, "延回"},
      {24, "延試"},  {25, "延工"},  {28, "延配"},  {29, "延単"},  {30, "う"},    {31, "う荷"},  {33, "う回"},
      {34, "構回"},  {35, "構単"},  {36, "構貨"},  {37, "試雪"},  {38, "回雪"},  {39, "構配"},  {40, "入"},
      {41, "出"},    {42, "在"},    {43, "転"},    {50, "現"},    {51, "現単"},  {52, "現回"},  {53, "現試"},
      {54, "現配"},  {55, "改"},    {56, "改単"},  {57, "改回"},  {58, "改試"},  {59, "改配"},  {60, "う単"},
      {61, "構試"},
  };
  // Runs through all 256 codes, so an entry added to or lost from the code's table shows up, as do
  // the gaps such as 11 to 19.
  for (int code = 0; code <= 255; ++code) {
    const auto it = table.find(code);
    const auto got = train_kind_abbrev(static_cast<std::uint8_t>(code));
    if (it == table.end()) {
      EXPECT_EQ(got, nullopt) << code;
    } else {
      EXPECT_EQ(got, it->second) << code;
    }
  }
}

TEST(TrainNoWithKind, AbbreviationBeforeTheNumber) {
  EXPECT_EQ(train_no_with_kind(3, 0x12, 0x34, 13), "回1234M");
  EXPECT_EQ(train_no_with_kind(40, 0x00, 0x07, 0), "入7");
  EXPECT_EQ(train_no_with_kind(10, 0x00, 0x00, 1), "試単0A");
  // Kinds without an abbreviation, or outside the table, give the plain number.
  EXPECT_EQ(train_no_with_kind(62, 0x12, 0x34, 13), "1234M");
  EXPECT_EQ(train_no_with_kind(11, 0x12, 0x34, 13), "1234M");
  EXPECT_EQ(train_no_with_kind(0, 0x12, 0x34, 13), "1234M");
  // An unreadable number takes the abbreviation with it: a kind is not returned alone.
  EXPECT_EQ(train_no_with_kind(3, 0x12, 0x34, 36), nullopt);
}

// Slot bits with the four field bytes at bit 94, first bit of each byte least significant.
std::vector<std::uint8_t> slot_with_field(std::array<std::uint8_t, 4> field, std::size_t length = 336) {
  std::vector<std::uint8_t> bits(length, 0);
  // The field covers bits 94 to 125. Kind 3 sets bits 94 and 95, because the low bit comes first.
  // Bits past the given length are dropped, which lets a test build a slot that ends inside the
  // field.
  for (std::size_t i = 0; i < 32 && 94 + i < length; ++i) bits[94 + i] = (field[i / 8] >> (i % 8)) & 1;
  return bits;
}

// The field is stricter than train_no_with_kind. Kinds 0 and 255 give the plain number in both
// texts, but 11 and 62, which have no abbreviation, give neither text, where the plain call would
// return 1234M. The raw bytes are filled in each case.
TEST(TrainNumberField, KindDecidesWhetherTextsExist) {
  struct Case {
    std::array<std::uint8_t, 4> field;
    Text text, with_kind;
  };
  const Case cases[] = {
      {{3, 0x12, 0x34, 13}, "1234M", "回1234M"},
      {{40, 0x00, 0x42, 0}, "42", "入42"},
      {{0, 0x12, 0x34, 13}, "1234M", "1234M"},
      {{255, 0x12, 0x34, 13}, "1234M", "1234M"},
      {{11, 0x12, 0x34, 13}, nullopt, nullopt},
      {{62, 0x12, 0x34, 13}, nullopt, nullopt},
      {{254, 0x12, 0x34, 13}, nullopt, nullopt},
      {{3, 0x12, 0x34, 36}, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    // Other bits set around the field must not leak into it.
    auto bits = slot_with_field(c.field);
    // Bits 93 and 126 are the direct neighbours of the field, so a range that is off by one would
    // change raw.
    bits[93] = 1;
    bits[126] = 1;
    const TrainNumber got = train_number_field(bits);
    EXPECT_EQ(got.raw, c.field) << int(c.field[0]);
    EXPECT_EQ(got.text, c.text) << int(c.field[0]);
    EXPECT_EQ(got.text_with_kind, c.with_kind) << int(c.field[0]);
  }
}

TEST(TrainNumberField, OnlyBitZeroCountsAndShortSlotsPadWithZero) {
  auto bits = slot_with_field({3, 0x12, 0x34, 13});
  // Fills the upper seven bits of each element; a reader that tests for non-zero instead of
  // masking bit 0 would see ones everywhere.
  for (auto& b : bits) b = static_cast<std::uint8_t>(b | 0xFE);
  EXPECT_EQ(train_number_field(bits).raw, (std::array<std::uint8_t, 4>{3, 0x12, 0x34, 13}));

  // The slot ends after the suffix byte's first four bits: the rest reads as 0.
  const TrainNumber got = train_number_field(slot_with_field({3, 0x12, 0x34, 0xFD}, 94 + 28));
  // The low half of the suffix byte comes first, so 0xFD cut after four bits leaves 0x0D, which is
  // 13 and the letter M.
  EXPECT_EQ(got.raw, (std::array<std::uint8_t, 4>{3, 0x12, 0x34, 0x0D}));
  EXPECT_EQ(got.text_with_kind, "回1234M");
  EXPECT_EQ(train_number_field({}).raw, (std::array<std::uint8_t, 4>{}));
}

// ---- car codes -------------------------------------------------------------------------------------------

TEST(CarSeriesLabel, LeavesOutEOnlyForFourSeries) {
  // The exception holds for the whole series text: 2550 and 20 share digits with the listed series
  // and still get the E.
  struct Case {
    const char* series;
    const char* label;
  };
  const Case cases[] = {{"233", "KE233"}, {"209", "K209"}, {"208", "K208"}, {"254", "K254"},
                        {"255", "K255"},  {"2550", "KE2550"}, {"20", "KE20"}, {"210", "KE210"}};
  for (const Case& c : cases) EXPECT_EQ(car_series_label("K", c.series), c.label) << c.series;
}

// Small tables with one entry each. The kind is keyed by a byte, car_series by two digits and
// metro_series by four, so a lookup with the wrong key length finds nothing.
TableSet car_tables() {
  TableSet t;
  t.car_kinds = {{0x01, "クハ"}};
  t.car_series = {{"33", "233系"}};
  t.metro_series = {{"0510", "05系"}};
  return t;
}

// In the car code the first byte is the kind, the low half of the second and the whole third are
// the series, and the last two are the number: 01 02 33 10 01 is kind 01, series 233, number 1001.
// The expected fields are independent of each other; one can be absent while the rest are present.
struct CarCase {
  const char* name;
  CarCode car;
  std::optional<std::string_view> line;
  CarCodeFields fields;
};

TEST(CodeNameValue, SeriesNumberKindAndName) {
  const TableSet tables = car_tables();
  const CarCase cases[] = {
      {"plain", {0x01, 0x02, 0x33, 0x10, 0x01}, nullopt, {"233", "1001", "クハ", "クハE233-1001"}},
      {"leading_zeros_vanish", {0x01, 0x02, 0x33, 0x00, 0x12}, nullopt, {"233", "0012", "クハ", "クハE233-12"}},
      {"first_digit_high_nibble_f", {0x01, 0xF2, 0x33, 0x10, 0x01}, nullopt, {"233", "1001", "クハ", "クハE233-1001"}},
      {"first_digit_high_nibble_1", {0x01, 0x12, 0x33, 0x10, 0x01}, nullopt, {nullopt, "1001", "クハ", nullopt}},
      {"first_digit_not_decimal", {0x01, 0x0A, 0x33, 0x10, 0x01}, nullopt, {nullopt, "1001", "クハ", nullopt}},
      {"no_first_digit", {0x01, 0x00, 0x09, 0x00, 0x05}, nullopt, {"009", "0005", "クハ", "クハE009-5"}},
      {"no_series_at_all", {0x01, 0x00, 0x00, 0x00, 0x05}, nullopt, {nullopt, "0005", "クハ", nullopt}},
      {"series_not_bcd", {0x01, 0x02, 0x3A, 0x10, 0x01}, nullopt, {nullopt, "1001", "クハ", nullopt}},
      {"series_without_e", {0x01, 0x02, 0x09, 0x00, 0x05}, nullopt, {"209", "0005", "クハ", "クハ209-5"}},
      {"number_not_bcd", {0x01, 0x02, 0x33, 0x1A, 0x01}, nullopt, {"233", nullopt, "クハ", nullopt}},
      {"unknown_kind", {0x02, 0x02, 0x33, 0x10, 0x01}, nullopt, {"233", "1001", nullopt, nullopt}},
      // Metro lines name the car by bytes 2 and 3 from metro_series.
      {"metro", {0x01, 0x02, 0x05, 0x10, 0x01}, "84a0", {"205", "1001", "クハ", "05系 1001"}},
      {"metro_unknown_series", {0x01, 0x02, 0x33, 0x10, 0x01}, "84a0", {"233", "1001", "クハ", nullopt}},
      {"metro_no_number", {0x01, 0x02, 0x05, 0x10, 0xAA}, "8400", {"205", nullopt, "クハ", nullopt}},
      {"one_char_line_is_not_metro", {0x01, 0x02, 0x05, 0x10, 0x01}, "8", {"205", "1001", "クハ", "クハE205-1001"}},
      {"other_line", {0x01, 0x02, 0x05, 0x10, 0x01}, "1484", {"205", "1001", "クハ", "クハE205-1001"}},
  };
  for (const CarCase& c : cases) {
    const CarCodeFields got = code_name_value(tables, c.car, c.line);
    EXPECT_EQ(got.car_series, c.fields.car_series) << c.name;
    EXPECT_EQ(got.car_number, c.fields.car_number) << c.name;
    EXPECT_EQ(got.car_kind, c.fields.car_kind) << c.name;
    EXPECT_EQ(got.car_name, c.fields.car_name) << c.name;
  }
}

TEST(CodeNameValue, EmptyTablesStillGiveSeriesAndNumber) {
  const TableSet empty;
  // Both naming paths are tried: without table entries neither may produce a name, while the
  // digits read from the code itself remain.
  for (const auto line : {std::optional<std::string_view>{}, std::optional<std::string_view>{"84a0"}}) {
    const CarCodeFields got = code_name_value(empty, {0x01, 0x02, 0x05, 0x10, 0x01}, line);
    EXPECT_EQ(got.car_series, "205");
    EXPECT_EQ(got.car_number, "1001");
    EXPECT_EQ(got.car_kind, nullopt);
    EXPECT_EQ(got.car_name, nullopt);
  }
}

// After the first two digits the rest is a number of hundreds: 3310 gives 10 and so 1000, and
// 3312345 gives 1234500. The largest accepted number is 18446744073709551615, the 64-bit maximum;
// its hundredfold no longer fits in 64 bits, so the result can't come from a plain 64-bit
// multiplication.
TEST(CodePairValue, TypeNameFromCodeText) {
  const TableSet tables = car_tables();
  const CarCode known{0x01, 0x02, 0x33, 0x10, 0x01};
  const CarCode unknown_kind{0x02, 0x02, 0x33, 0x10, 0x01};
  struct Case {
    const char* code;
    std::optional<std::string_view> line;
    CarCode car;
    Text value;
  };
  const Case cases[] = {
      {"3310", nullopt, known, "クハE233-1000"},
      {"3300", nullopt, known, "クハE233-0"},
      {"3312345", nullopt, known, "クハE233-1234500"},
      // Without kind and series from the car code, the first two digits name the series.
      {"3310", nullopt, unknown_kind, "233系-1000"},
      {"4410", nullopt, unknown_kind, nullopt},
      // Too short, not digits, or beyond 64 bits: absent, even where car_series knows the first two digits.
      {"33", nullopt, known, nullopt},
      {"33", nullopt, unknown_kind, nullopt},
      {"", nullopt, known, nullopt},
      {"3a10", nullopt, known, nullopt},
      {"+310", nullopt, known, nullopt},
      {"3318446744073709551615", nullopt, known, "クハE233-1844674407370955161500"},
      {"3318446744073709551616", nullopt, known, nullopt},
      // Metro lines look the whole code up in metro_series.
      {"0510", "84a0", known, "05系"},
      {"3310", "84a0", known, nullopt},
      {"3310", "8", known, "クハE233-1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_pair_value(tables, c.code, c.line, c.car), c.value)
        << c.code << " line " << c.line.value_or("none");
  }
}

TEST(MetroSeriesName, ExactKeyOnly) {
  const TableSet tables = car_tables();
  EXPECT_EQ(metro_series_name(tables, "0510"), "05系");
  // The key isn't padded: 510 does not find 0510.
  EXPECT_EQ(metro_series_name(tables, "510"), nullopt);
  EXPECT_EQ(metro_series_name(TableSet{}, "0510"), nullopt);
}

}  // namespace
}  // namespace orvek::datalink
