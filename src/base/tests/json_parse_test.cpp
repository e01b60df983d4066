/*
 * Pins down which JSON texts the parser accepts, what values they become, and how each refusal is
 * worded and placed. Tables of texts drive the number, error and repeated-key tests, with the text
 * printed on failure so that the row can be found. A parse gives either a value, read through its
 * kind, or an error with reason, line and column, which message() joins into one sentence. The
 * strict parser is run beside the default one on the same texts, and where both accept they must
 * agree.
 */
#include "base/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using orvek::json::Kind;
using orvek::json::parse;
using orvek::json::Value;

struct NumberCase {
  const char* text;
  Kind kind;
  double value;  // compared after conversion to f64
};

// The three number kinds are what lets readers tell 3 from 3.0 and -1 from a float.
TEST(JsonParse, NumbersKeepTheirKind) {
  // An integer without sign is u64 and a negative one i64, until it leaves that range and becomes
  // f64. A fraction or exponent makes it f64 even when the value is whole, as in 1e2. A value too
  // small for a double, 1e-400, becomes 0 and is not an error, while 1e400 is refused further
  // down.
  const NumberCase cases[] = {
      {"0", Kind::u64, 0},
      {"18446744073709551615", Kind::u64, 18446744073709551615.0},
      {"18446744073709551616", Kind::f64, 18446744073709551616.0},
      {"-1", Kind::i64, -1},
      {"-9223372036854775808", Kind::i64, -9223372036854775808.0},
      {"-9223372036854775809", Kind::f64, -9223372036854775809.0},
      {"1.0", Kind::f64, 1.0},
      {"1e2", Kind::f64, 100.0},
      {"1E+2", Kind::f64, 100.0},
      {"-2.5e-3", Kind::f64, -0.0025},
      {"0.1", Kind::f64, 0.1},
      {"1e-400", Kind::f64, 0.0},
      {"4.9e-324", Kind::f64, 4.9e-324},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    // Exact comparison is meant: the parser must reach the same double as the compiler does for
    // the literal.
    EXPECT_EQ(v->to_f64(), c.value) << c.text;
  }
  // The table cannot prove the last digit: as doubles, 18446744073709551615 and
  // 18446744073709551616 are equal. The integer limits are therefore read back exactly.
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonParse, MinusZeroIsAFloat) {
  auto v = parse("-0");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind(), Kind::f64);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived. An integer kind could
  // not keep it.
  EXPECT_TRUE(std::signbit(v->as_f64()));
  EXPECT_EQ(parse("0")->kind(), Kind::u64);
}

struct ErrorCase {
  std::string text;
  const char* reason;
  // Counted from 1; a newline starts the next line at column 0.
  std::size_t line;
  // Position of the last character read on the line, so it is 0 when nothing on that line has been
  // read.
  std::size_t column;
};

TEST(JsonParse, RefusalsNameReasonLineAndColumn) {
  // At an early end the column is that of the last character: 3 for "[1,". Otherwise it is mostly
  // the offending one: 4 for the 2 in "[1 2]". A bad surrogate pair is reported at the end of its
  // second escape: the quote is column 1, the escapes fill 2 to 7 and 8 to 13, which gives 13.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{} x", "trailing characters", 1, 4},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"\"ab", "EOF while parsing a string", 1, 3},
      {"@", "expected value", 1, 1},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nul1", "expected ident", 1, 4},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+]", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},        // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 2},  // above U+10FFFF
      {"\"\xe3\x81\"", "invalid unicode code point", 1, 2},        // cut short
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"{\n  \"a\": x\n}", "expected value", 2, 8},
      {"[\n1,\n", "EOF while parsing a value", 3, 0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().reason, c.reason) << c.text;
    EXPECT_EQ(v.error().line, c.line) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
  }
  EXPECT_EQ(parse("{} x").error().message(), "trailing characters at line 1 column 4");
}

TEST(JsonParse, NestingStopsAtTheHundredTwentyEighthLevel) {
  // One object around levels - 1 arrays: nested(3) is {"a":[[]]}. Both container types thus count
  // towards the same limit.
  auto nested = [](int levels) {
    std::string s = "{\"a\":";
    for (int i = 1; i < levels; ++i) s += '[';
    for (int i = 1; i < levels; ++i) s += ']';
    return s + "}";
  };
  EXPECT_TRUE(parse(nested(127)));
  auto v = parse(nested(128));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().reason, "recursion limit exceeded");
  // {"a": takes 5 columns and the 127th bracket follows at 132.
  EXPECT_EQ(v.error().column, 5 + 127);  // the bracket that opens level 128
  // Deep input must not exhaust the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

TEST(JsonParse, ObjectsAreSortedAndARepeatedKeyKeepsItsLastValue) {
  auto v = parse(R"({"id":"a","b":1,"id":"b","a":[]})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // Four members go in and three come out, in key order and not in the order of the text.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].key, "a");
  EXPECT_EQ(o.members()[1].key, "b");
  EXPECT_EQ(o.members()[2].key, "id");
  // The first "id" held "a"; the later one replaced it.
  EXPECT_EQ(o.find("id")->as_string(), "b");
}

// Strict reading refuses a repeated key wherever it stands, naming it at the repeat; keys equal only as
// prefixes, the same key in sibling or nested objects, and the lenient default are not refusals.
TEST(JsonParse, StrictModeRefusesARepeatedKeyAtItsSecondPlace) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 8"},
      {R"({"b":1,"a":2,"c":3,"a":4})", "duplicate field `a` at line 1 column 20"},
      {"{\"x\":{\"k\":1,\n\"k\":1}}", "duplicate field `k` at line 2 column 1"},
      {R"({"z":1,"y":2,"z":3,"y":4})", "duplicate field `z` at line 1 column 14"},
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":{"a":1},"b":{"a":2}})", nullptr},
      {R"({"a":1,"ab":2,"a\u0062c":3})", nullptr},
      {R"({"a\u0062":1,"ab":2})", "duplicate field `ab` at line 1 column 14"},
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    auto strict = orvek::json::parse_strict(c.text);
    auto lenient = parse(c.text);
    // The default parser must accept every row, which shows that a strict refusal is due to the
    // repeated key alone.
    ASSERT_TRUE(lenient) << c.text;
    if (c.message == nullptr) {
      ASSERT_TRUE(strict) << c.text << ": " << strict.error().message();
      EXPECT_EQ(*strict, *lenient) << c.text;
    } else {
      ASSERT_FALSE(strict) << c.text;
      EXPECT_EQ(strict.error().message(), c.message) << c.text;
    }
  }
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u3042\ud83d\ude00\u0000" )");
  ASSERT_TRUE(v) << v.error().message();
  // The length is given because the text ends in a NUL, which a plain C string would lose: 9 ASCII
  // bytes, then 2, 3 and 4 for the longer characters, then the NUL make 19.
  EXPECT_EQ(v->as_string(), std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe3\x81\x82\xf0\x9f\x98\x80\0", 19));
  auto jp = parse("\"東京\xf0\x9f\x98\x80\"");
  ASSERT_TRUE(jp);
  EXPECT_EQ(jp->as_string(), "東京\xf0\x9f\x98\x80");
}

// With close false the string stays open, for the tests of input that ends too early.
std::string in_quotes(const std::string& s, bool close = true) {
  std::string q(1, '"');
  q += s;
  if (close) q += '"';
  return q;
}

// Strings are scanned several bytes at a time; a special byte must be seen at every position of that scan.
TEST(JsonParse, SpecialBytesAreFoundAtEveryPositionOfAString) {
  for (std::size_t at = 0; at < 24; ++at) {
    const std::string plain(24, 'a');
    std::string escaped = plain;
    // One letter gives way to two characters, so the backslash itself stands at position at.
    escaped.replace(at, 1, "\\n");
    auto e = parse(in_quotes(escaped));
    ASSERT_TRUE(e) << at;
    std::string expected = plain;
    expected[at] = '\n';
    EXPECT_EQ(e->as_string(), expected) << at;

    std::string control = plain;
    // 0x1f is the highest byte refused as a control character; a space, 0x20, is allowed.
    control[at] = '\x1f';
    auto c = parse(in_quotes(control));
    ASSERT_FALSE(c) << at;
    // One column for the opening quote and one because columns start at 1: at = 0 gives column 2.
    EXPECT_EQ(c.error().column, at + 2) << at;

    std::string bad = plain;
    // A continuation byte with no lead byte before it, which is invalid wherever it stands.
    bad[at] = '\x80';
    auto b = parse(in_quotes(bad));
    ASSERT_FALSE(b) << at;
    EXPECT_EQ(b.error().reason, "invalid unicode code point");
    EXPECT_EQ(b.error().column, at + 2) << at;

    std::string kana = plain;
    // The counterpart: valid bytes above 0x7f must pass unchanged at each offset, also where the
    // character straddles two steps of the scan.
    kana.replace(at, 1, "\xe3\x81\x82");
    auto k = parse(in_quotes(kana));
    ASSERT_TRUE(k) << at;
    EXPECT_EQ(k->as_string(), kana);

    auto cut = parse(in_quotes(plain.substr(0, at), false));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().reason, "EOF while parsing a string");
    // The last character read is the quote when at is 0, otherwise the letter in column at + 1.
    EXPECT_EQ(cut.error().column, at + 1);

    // Now the closing quote is the special byte that moves through the positions; at = 0 gives the
    // empty string.
    auto ended = parse(in_quotes(plain.substr(0, at)));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->as_string().size(), at);
  }
}

TEST(JsonParse, WhiteSpaceAroundTheValueOnly) {
  // Space, tab, carriage return and newline are the whole of JSON's white space, so the form feed
  // below counts as trailing text.
  EXPECT_TRUE(parse(" \t\r\n{}\n"));
  EXPECT_EQ(parse("\xef\xbb\xbf{}").error().reason, "expected value");  // no byte-order mark
  EXPECT_EQ(parse("{}\f").error().reason, "trailing characters");
}

}  // namespace
