/*
 * Checks how table files become a TableSet, from the bottom up: first the CSV reader, then the two
 * code notations, then whole files and sets on disk. The cases are mostly tables of input and
 * expected result, and they compare error messages to the letter, because these messages are the
 * way a user finds the faulty row. Files are written to a temporary folder per test and passed on
 * as a map from table name to path. The lookups at the end show which spellings of a code meet the
 * same entry.
 */
#include "core/tavel/datalink/data_tables.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "core/tavel/datalink/tests/tables_test_support.h"

namespace orvek::datalink {
namespace {

using testing::TempFolder;
using Rows = std::vector<TableRow>;

// ---- CSV dialect ---------------------------------------------------------------------------------------

struct CsvCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string text;
  Rows rows;
};
// The test framework finds this by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.name; }

class CsvDialect : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvDialect, ReadsRecords) {
  const auto got = parse_csv(GetParam().text);
  // The result must not be read when it holds an error, so the test stops here and shows that
  // error.
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, GetParam().rows);
}

// The expected rows include the header, which the reader treats like any other record. Trimming
// also applies inside quotes, so " z " gives z. A backslash is plain data: in "x\" the second
// quote closes the field and leaves x\. A hash starts a comment at the beginning of a line, while
// #2 in a later field stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvDialect,
    ::testing::Values(
        CsvCase{"quoted_comma_and_doubled_quote", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n",
                {{"a", "b"}, {"x,y", "say \"hi\""}}},
        CsvCase{"line_end_inside_quotes_is_data", "a,b\n\"one\ntwo\",z\n", {{"a", "b"}, {"one\ntwo", "z"}}},
        CsvCase{"cr_lf_and_crlf_all_end_records", "a,b\r1,2\n3,4\r\n5,6", {{"a", "b"}, {"1", "2"}, {"3", "4"}, {"5", "6"}}},
        CsvCase{"empty_lines_skipped", "\n\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
        CsvCase{"comment_lines_skipped_hash_elsewhere_is_data", "# head\na,b\n#x,y\n1,#2\n", {{"a", "b"}, {"1", "#2"}}},
        CsvCase{"fields_trimmed_including_ideographic_space", " a ,\tb\n\xE3\x80\x80東京\xE3\x80\x80 , 2 \n",
                {{"a", "b"}, {"東京", "2"}}},
        CsvCase{"white_space_around_quotes", "a,b\n  \"x,y\"  ,\" z \"\n", {{"a", "b"}, {"x,y", "z"}}},
        CsvCase{"trailing_comma_gives_empty_field", "a,b\n1,\n", {{"a", "b"}, {"1", ""}}},
        CsvCase{"no_backslash_escape", "a\n\"x\\\"\n", {{"a"}, {"x\\"}}},
        CsvCase{"empty_text", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvDialectFaults, NameTheFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a,b\n1,\"open\n", "2行目で始まる引用符が閉じていません"},
      {"a,b\n\"x\"y,1\n", "2行目: 引用符で囲んだ欄の後に文字があります"},
      {"a,b\n1,2,3\n", "2行目の欄の数が3個です（見出しは2個）"},
      {"a,b\n# note\n\n1\n", "4行目の欄の数が1個です（見出しは2個）"},
      // A multi-line field moves the line count on.
      {"a,b\n\"x\ny\",1\n1,2,3\n", "4行目の欄の数が3個です（見出しは2個）"},
  };
  for (const Case& c : cases) {
    const auto got = parse_csv(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

// ---- code notations ------------------------------------------------------------------------------------

struct CodeCase {
  const char* text;
  // Negative values are free to mark failure because codes are unsigned.
  long value;  // -1: fails with `fault`
  const char* fault;
};

// A template, so that one checker serves both parsers.
template <class Parse>
void expect_codes(Parse parse, std::initializer_list<CodeCase> cases) {
  for (const CodeCase& c : cases) {
    const auto got = parse(c.text);
    if (c.value >= 0) {
      // A wrong outcome ends the run through the table, since the value or error read next would
      // not exist. A wrong value or message is noted and the run goes on.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.fault) << c.text;
    }
  }
}

TEST(CodeNotations, HexByte) {
  // The prefix must be a lower-case 0x, while the digits may be in either case. The value is
  // limited, not the number of digits: 0x007 is 7 but 0x100 is too large for a byte. A plus sign
  // after the prefix is accepted, so 0x+1f is 31, and a minus sign is not.
  expect_codes(parse_hex_code, {
                                   {"0x1A", 0x1A, ""},
                                   {"0x1a", 0x1A, ""},
                                   {"0x007", 7, ""},
                                   {"0x+1f", 0x1F, ""},
                                   {"0xff", 0xFF, ""},
                                   {"0X1A", -1, "16進コードは0xで始めてください: 0X1A"},
                                   {"1A", -1, "16進コードは0xで始めてください: 1A"},
                                   {"0", -1, "16進コードは0xで始めてください: 0"},
                                   {"", -1, "16進コードは0xで始めてください: "},
                                   {"0x", -1, "cannot parse integer from empty string"},
                                   {"0x100", -1, "number too large to fit in target type"},
                                   {"0x+", -1, "invalid digit found in string"},
                                   {"0x-1", -1, "invalid digit found in string"},
                                   {"0x1g", -1, "invalid digit found in string"},
                               });
}

TEST(CodeNotations, StationCode) {
  // Codes are decimal even with leading zeros, so 0042 is 42 and not an octal number. 65535 is the
  // largest that fits in 16 bits, and 65536 is refused instead of wrapping to 0.
  expect_codes(parse_station_code, {
                                       {"0042", 42, ""},
                                       {"+7", 7, ""},
                                       {"65535", 65535, ""},
                                       {"-7", -1, "invalid digit found in string"},
                                       {"+", -1, "invalid digit found in string"},
                                       {"65536", -1, "number too large to fit in target type"},
                                       {"", -1, "cannot parse integer from empty string"},
                                       {"1a", -1, "invalid digit found in string"},
                                   });
}

// ---- table files ---------------------------------------------------------------------------------------

const std::string kStationsHeader = "line,code,station,evidence\n";
const std::string kClassesHeader = "系統クラス,表示名,所属・車種(推定),根拠\n";
// Shared by the four tables that map a code to a name: tracks, car_kinds, car_series and
// metro_series.
const std::string kCodeNameHeader = "code,name\n";

// One table file of one set, and the message it must fail with ("{}" stands for the file's path).
struct FileFaultCase {
  const char* name;
  // The key under which the file is handed over. It selects the header and the row rules.
  const char* table;
  std::string content;
  // Must contain the placeholder: without it the search below finds nothing and the replacement
  // throws.
  std::string message;
};
void PrintTo(const FileFaultCase& c, std::ostream* os) { *os << c.name; }

class TableFileFaults : public ::testing::TestWithParam<FileFaultCase> {};

TEST_P(TableFileFaults, FailWithPathAndRow) {
  const FileFaultCase& c = GetParam();
  TempFolder dir;
  const auto path = dir.write(std::string("x-") + c.table + ".csv", c.content);
  // A set of one table, so the error cannot come from another file.
  const auto got = parse_data_tables({{c.table, path}});
  ASSERT_FALSE(got.has_value());
  std::string expected = c.message;
  // The folder's path is known only at run time, so it is put in here. The first placeholder is
  // replaced and no other.
  expected.replace(expected.find("{}"), 2, path.string());
  EXPECT_EQ(got.error().message, expected);
  // The error names its table apart from the text, so a caller need not take the message apart.
  EXPECT_EQ(got.error().table, c.table);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TableFileFaults,
    ::testing::Values(
        // Headers. An empty file or one with only comments has no header: the header message says what to write.
        FileFaultCase{"empty_file", "tracks", "", "{}: 見出しは code,name"},
        FileFaultCase{"bom_only", "tracks", "\xEF\xBB\xBF", "{}: 見出しは code,name"},
        FileFaultCase{"comments_only", "stations", "# nothing yet\n#\n", "{}: 見出しは line,code,station,evidence"},
        FileFaultCase{"columns_reordered", "tracks", "name,code\n", "{}: 見出しは code,name"},
        FileFaultCase{"column_case", "tracks", "Code,name\n", "{}: 見出しは code,name"},
        FileFaultCase{"fifth_column", "stations", "line,code,station,evidence,note\n",
                      "{}: 見出しは line,code,station,evidence"},
        FileFaultCase{"classes_header", "classes", "系統クラス,表示名,所属,根拠\n",
                      "{}: 見出しは 系統クラス,表示名,所属・車種(推定),根拠"},
        // Reader faults.
        FileFaultCase{"row_too_wide", "tracks", kCodeNameHeader + "0x01,a,b\n", "{}: 2行目の欄の数が3個です（見出しは2個）"},
        FileFaultCase{"classes_row_too_narrow", "classes", kClassesHeader + "00af,名\n",
                      "{}: 2行目の欄の数が2個です（見出しは4個）"},
        FileFaultCase{"not_utf8", "tracks", kCodeNameHeader + "0x01,\xFF\xFE\n", "{}: stream did not contain valid UTF-8"},
        FileFaultCase{"overlong_utf8", "tracks", kCodeNameHeader + "0x01,\xC0\xAF\n",
                      "{}: stream did not contain valid UTF-8"},
        FileFaultCase{"unterminated_quote", "tracks", kCodeNameHeader + "0x01,\"a\n",
                      "{}: 2行目で始まる引用符が閉じていません"},
        // stations rows.
        FileFaultCase{"station_line_capital_x", "stations", kStationsHeader + "0X1A,42,駅,single\n",
                      "{}: データ行1: 16進コードは0xで始めてください: 0X1A"},
        FileFaultCase{"station_line_prefix_only", "stations", kStationsHeader + "0x,42,駅,single\n",
                      "{}: データ行1: cannot parse integer from empty string"},
        FileFaultCase{"station_line_too_large", "stations", kStationsHeader + "0x100,42,駅,single\n",
                      "{}: データ行1: number too large to fit in target type"},
        FileFaultCase{"station_code_negative", "stations", kStationsHeader + "0x1a,-7,駅,single\n",
                      "{}: データ行1: invalid digit found in string"},
        FileFaultCase{"station_code_too_large", "stations", kStationsHeader + "0x1a,65536,駅,single\n",
                      "{}: データ行1: number too large to fit in target type"},
        FileFaultCase{"station_evidence_case", "stations", kStationsHeader + "0x1a,7,駅,Single\n",
                      "{}: データ行1: 駅名・根拠が不正かコードが重複しています"},
        FileFaultCase{"station_name_empty", "stations", kStationsHeader + "0x1a,7, ,single\n",
                      "{}: データ行1: 駅名・根拠が不正かコードが重複しています"},
        // The repeat is caught on the second row; comments and empty lines do not count as rows.
        FileFaultCase{"station_repeated_key", "stations",
                      kStationsHeader + "0x1a,42,甲,single\n# note\n\n0x1A,0042,乙,ordered\n",
                      "{}: データ行2: 駅名・根拠が不正かコードが重複しています"},
        // classes rows.
        FileFaultCase{"class_repeated_in_other_case", "classes", kClassesHeader + "00af,甲,,\n00AF,乙,,\n",
                      "{}: データ行2: 系統クラスが不正か重複しています"},
        // A row without a display name still claims its code.
        FileFaultCase{"class_repeat_of_unnamed_row", "classes", kClassesHeader + "0001,,,\n0001,乙,,\n",
                      "{}: データ行2: 系統クラスが不正か重複しています"},
        FileFaultCase{"class_bad_digit", "classes", kClassesHeader + "0g12,甲,,\n",
                      "{}: データ行1: 系統クラスが不正か重複しています"},
        FileFaultCase{"class_five_digits", "classes", kClassesHeader + "0001,甲,,\n12345,乙,,\n",
                      "{}: データ行2: 系統クラスが不正か重複しています"},
        // Code/name rows.
        FileFaultCase{"car_series_one_digit", "car_series", kCodeNameHeader + "7,名\n",
                      "{}: データ行1: コードは2桁の数字: 7"},
        FileFaultCase{"metro_series_letter", "metro_series", kCodeNameHeader + "12a4,名\n",
                      "{}: データ行1: コードは4桁の数字: 12a4"},
        FileFaultCase{"metro_series_sign", "metro_series", kCodeNameHeader + "+123,名\n",
                      "{}: データ行1: コードは4桁の数字: +123"},
        FileFaultCase{"car_kind_without_prefix", "car_kinds", kCodeNameHeader + "12,名\n",
                      "{}: データ行1: 16進コードは0xで始めてください: 12"},
        FileFaultCase{"track_name_empty", "tracks", kCodeNameHeader + "0x01,\n",
                      "{}: データ行1: 名前が空かコードが重複しています"},
        FileFaultCase{"track_repeated", "tracks", kCodeNameHeader + "0x01,a\n0x001,b\n",
                      "{}: データ行2: 名前が空かコードが重複しています"},
        FileFaultCase{"car_series_repeated", "car_series", kCodeNameHeader + "07,a\n 07 ,b\n",
                      "{}: データ行2: 名前が空かコードが重複しています"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TableFiles, UnreadableFileGivesFileMessage) {
  TempFolder dir;
  const auto missing = dir.path() / "x-tracks.csv";
  // The file is named in the set but was never written. That is an error, unlike a table which the
  // set does not name.
  auto got = parse_data_tables({{"tracks", missing}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, missing.string() + ": No such file or directory");

  // A folder standing where the file should be.
  const auto folder = dir.mkdir("x-stations.csv");
  // On Linux a folder can be opened for reading and the fault appears at the first read, so a
  // check of the opening alone would miss it and see an empty file.
  got = parse_data_tables({{"stations", folder}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, folder.string() + ": Is a directory");
}

TEST(TableFiles, ReadsAWholeSet) {
  TempFolder dir;
  // The file names have no pattern here, since the map key alone decides which table a file is.
  // The stations file starts with two byte order marks and has spaces around its header names, and
  // must still be accepted.
  const TableFiles files = {
      {"stations", dir.write("s.csv", "\xEF\xBB\xBF\xEF\xBB\xBF line , code ,station,evidence\n"
                                      "0x1A,0042,東京,single\n0x+2,+7,\"上野, 東\",validated\n")},
      {"classes", dir.write("c.csv", kClassesHeader + "00AF,快速,東日本(推定),写真\n0001,,,\n0002,特急,,\n")},
      {"tracks", dir.write("t.csv", kCodeNameHeader + "0x0a,上り本線\n")},
      {"car_kinds", dir.write("k.csv", kCodeNameHeader + "0xc1,クハ\n")},
      {"car_series", dir.write("cs.csv", kCodeNameHeader + " 07 ,E7系\n")},
      {"metro_series", dir.write("m.csv", kCodeNameHeader + "0123,1000系\n")},
  };
  const auto got = parse_data_tables(files);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The pointers returned below lead into this set, which must outlive them.
  const TableSet& t = *got;

  const StationEntry* s = t.find_station(0x1A, 42);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->station, "東京");
  EXPECT_EQ(s->evidence, "single");
  // The row was written as 0x+2 and +7: signs are dropped in reading, and lookups use the plain
  // numbers.
  ASSERT_NE(t.find_station(2, 7), nullptr);
  EXPECT_EQ(t.find_station(2, 7)->station, "上野, 東");
  // The line is known but the code is not. Both must match.
  EXPECT_EQ(t.find_station(0x1A, 43), nullptr);

  // Stored in lower case, found in either case; a row without a display name is not in the table.
  const ClassEntry* c = t.find_class("00af");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->label, "快速");
  EXPECT_EQ(c->affiliation, "東日本(推定)");
  EXPECT_EQ(c->evidence, "写真");
  // The same pointer is expected, so the two spellings reach one entry and not two equal copies.
  EXPECT_EQ(t.find_class("00AF"), c);
  // The row with no display name is read and its code is taken, but a lookup treats it as unknown.
  EXPECT_EQ(t.find_class("0001"), nullptr);
  ASSERT_NE(t.find_class("0002"), nullptr);
  // An empty second column does not hide the entry. It is kept as empty text.
  EXPECT_EQ(t.find_class("0002")->affiliation, "");

  EXPECT_EQ(t.find_track(0x0a), "上り本線");
  EXPECT_EQ(t.find_car_kind(0xc1), "クハ");
  EXPECT_EQ(t.find_car_series("07"), "E7系");
  // Series codes are text and not numbers: "7" is not filled up to "07". The row itself had spaces
  // around 07, which were trimmed before storing.
  EXPECT_EQ(t.find_car_series("7"), std::nullopt);
  EXPECT_EQ(t.find_metro_series("0123"), "1000系");
}

TEST(TableFiles, PartialSetAndEmptySetMissEverything) {
  TempFolder dir;
  // A header-only file is an empty table; tables without a file are empty.
  const auto got = parse_data_tables({{"tracks", dir.write("t.csv", "code,name\n")}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The codes looked up are zero throughout, so a table that took a blank slot for an entry with
  // code 0 would be caught.
  const auto expect_all_miss = [](const TableSet& t) {
    EXPECT_EQ(t.find_station(0, 0), nullptr);
    EXPECT_EQ(t.find_class("0000"), nullptr);
    EXPECT_EQ(t.find_track(0), std::nullopt);
    EXPECT_EQ(t.find_car_kind(0), std::nullopt);
    EXPECT_EQ(t.find_car_series("00"), std::nullopt);
    EXPECT_EQ(t.find_metro_series("0000"), std::nullopt);
  };
  expect_all_miss(*got);
  // A set that was never filled from files must answer in the same way as a parsed empty one.
  expect_all_miss(TableSet{});
}

TEST(TableFiles, FirstFailureInReadingOrderWins) {
  TempFolder dir;
  // Both files are broken; stations is read first even though tracks sorts first by name.
  const TableFiles files = {
      {"tracks", dir.write("t.csv", "")},
      {"stations", dir.write("s.csv", "")},
  };
  const auto got = parse_data_tables(files);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().table, "stations");
  // Names outside the six are not tables.
  EXPECT_TRUE(parse_data_tables({{"cars", dir.write("x.csv", "")}}).has_value());
}

}  // namespace
}  // namespace orvek::datalink
