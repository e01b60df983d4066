/*
 * Pins down the exact text the JSON writer produces for floats, strings and whole documents.
 * Tables fix the chosen layouts, while seeded random inputs are compared with slow, plain
 * reference versions of the float and string code. Other checks parse the output again and expect
 * the same value. The Writer tests drive it as a stream, where a key call is followed by one value
 * and begin and end calls pair up, and compare the result with the printers that take a finished
 * Value.
 */
#include "base/json/write.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json/parse.h"

namespace {

using namespace orvek::json;

// The form depends on the decimal exponent: plain from -5 up to 15, otherwise with an exponent. So
// 0.00001 is plain but 0.0000099, exponent -6, is 9.9e-6, and 1e15 is plain but 1e16 is not. Plain
// whole numbers end in ".0", which keeps them floats when read back. 9007199254740993 is 2^53 + 1,
// which no double holds, so the literal itself is already ...992.
TEST(JsonFloatText, F64ShortestPlainOrExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-90.0, "-90.0"},
      {12.5, "12.5"},
      {1500000.0, "1500000.0"},
      {0.5, "0.5"},
      {0.000123, "0.000123"},
      {0.00001, "0.00001"},
      {0.0000099, "9.9e-6"},
      {1e-7, "1e-7"},
      {2.5e-9, "2.5e-9"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e20, "1e+20"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << c.v;
}

// Widened to double, 0.1f would print as 0.10000000149011612, as the f64 table shows; working at
// float width gives 0.1. The plain range differs as well: exponents -6 to 12, so 0.000001 and 1e12
// are plain while 1e-7 and 1e13 are not.
TEST(JsonFloatText, F32IsWrittenFromItsOwnWidth) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {49.6f, "49.6"},
      {40.2f, "40.2"},
      {-30.0f, "-30.0"},
      {-0.0f, "-0.0"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << c.v;
}

// Every finite double written and read back is the same double.
TEST(JsonFloatText, ShortestFormReadsBackExactly) {
  // A fixed start repeats the same sequence on each run. It must not be zero: the shifts and xors
  // below would keep a zero state at zero.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    // Copying the bytes reinterprets the bit pattern; a cast would convert the integer's value
    // instead.
    std::memcpy(&d, &state, sizeof d);
    // NaN and infinities are written as null, which does not read back as a number.
    if (!std::isfinite(d)) continue;
    auto v = parse(f64_text(d));
    ASSERT_TRUE(v) << f64_text(d);
    EXPECT_EQ(v->to_f64(), d) << f64_text(d);
    const float f = static_cast<float>(d);
    // Doubles too large for a float are passed over here for the same reason: their float text
    // would be null.
    if (std::isfinite(f)) {
      auto fv = parse(f32_text(f));
      ASSERT_TRUE(fv);
      // The parser yields a double, so the comparison is made after narrowing back to float.
      EXPECT_EQ(static_cast<float>(fv->to_f64()), f) << f32_text(f);
    }
  }
}

// The text laid out from the standard library's shortest digits: a plain reference for the fast digit search.
template <typename F>
std::string reference_float_text(F v, int lo_exp, int hi_exp) {
  // Must come first: to_chars spells these as words, with no exponent for the code below to find.
  if (!std::isfinite(v)) return "null";
  // -0.0 == 0 is true, so the sign has to come from the sign bit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same F, so float
  // and double each get digits for their own width. 12.5 comes out as 1.25e+01.
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string t(buf, end);
  std::string sign;
  if (t[0] == '-') {
    sign = "-";
    t.erase(0, 1);
  }
  const auto e = t.find('e');
  // stoi takes the sign and drops the padding zero: "+01" becomes 1 and "-07" becomes -7, which is
  // why the text built below has e-7 and not e-07.
  const int exp = std::stoi(t.substr(e + 1));
  std::string digits = t.substr(0, e);
  // "1.25" becomes "125". A single digit comes without a point, so there is nothing to remove.
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int n = static_cast<int>(digits.size());
  // lo_exp is still plain, hi_exp no longer is.
  if (exp < lo_exp || exp >= hi_exp) {
    std::string m = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "");
    return sign + m + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  // 0.000123 has exponent -4 and digits 123: three zeros go between the point and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  // The digits end at or before the units place, so zeros fill the gap: 1500000 has digits 15 and
  // exponent 6, giving 7 - 2 = 5 zeros.
  if (n <= exp + 1) return sign + digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
  // Otherwise the point falls inside the digits: 125 with exponent 1 splits after two digits into
  // 12.5.
  return sign + digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
         digits.substr(static_cast<std::size_t>(exp + 1));
}

// Seeded random bit patterns (every exponent, subnormals, NaN and infinities) and values with few significant
// bits, written one by one and as an f32 array.
TEST(JsonFloatText, DigitsAndLayoutMatchThePlainReference) {
  std::mt19937_64 rng(0xf10a7);
  std::vector<float> row;
  std::string row_text = "[";
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    // Keeps the sign and exponent bits and allows just the lowest 12 of the 52 fraction bits,
    // which gives powers of two and their closest neighbours above, or very small subnormals when
    // the exponent is zero.
    if (i % 3 == 1) bits = (bits & 0xfff0000000000000ull) | (rng() % 4096);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    ASSERT_EQ(f64_text(d), reference_float_text(d, -5, 16)) << bits;
    // The float reuses the upper half, so its sign bit is the double's.
    std::uint32_t bits32 = static_cast<std::uint32_t>(bits >> 32);
    // The same idea at float width: sign and 8 exponent bits stay, and the lowest 8 of the 23
    // fraction bits vary.
    if (i % 3 == 1) bits32 = (bits32 & 0xff800000u) | static_cast<std::uint32_t>(rng() % 256);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    const std::string text = reference_float_text(f, -6, 13);
    ASSERT_EQ(f32_text(f), text) << bits32;
    // Elements are taken from i = 0 without gaps, so testing i for zero is enough to place the
    // commas.
    if (i < 20000) {
      row.push_back(f);
      row_text += (i ? "," : "") + text;
    }
  }
  // Text already in the buffer has to stay in front of what the writer adds.
  std::string out = "x";
  Writer w(out);
  w.f32_array(row);
  EXPECT_EQ(out, "x" + row_text + "]");

  std::string nested;
  Writer v(nested);
  v.begin_array();
  v.u64(1);
  // An array written in one call must count as one element of the outer array, even when empty, or
  // the commas around it would be wrong.
  v.f32_array({});
  v.f32_array(std::vector<float>{0.5f, std::numeric_limits<float>::quiet_NaN()});
  v.end_array();
  EXPECT_EQ(nested, "[1,[],[0.5,null]]");
  std::string indented;
  Writer ind(indented, Writer::Style::indented);
  ind.begin_object();
  ind.key("bins");
  // In the indented style the bulk call must follow the current depth: one element per line, four
  // spaces in.
  ind.f32_array(std::vector<float>{-0.0f, 1e13f});
  ind.end_object();
  EXPECT_EQ(indented, "{\n  \"bins\": [\n    -0.0,\n    1e+13\n  ]\n}");
}

TEST(JsonWriteString, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  // The length is given because the text contains a zero byte, where a plain C string would end:
  // 12 single bytes and two characters of 3 bytes make 18. The slash and 0x7f need no escape and
  // pass through.
  append_string(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0日本", 18));
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000日本\""));
}

// The plain stretches of a string are skipped several bytes at a time; an escape must be caught at any position.
TEST(JsonWriteString, EscapesAtEveryPosition) {
  const struct {
    const char* raw;
    // The last two entries are written unchanged; they catch a scan that stops at a byte needing
    // no escape and then alters it.
    const char* written;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"}};
  for (std::size_t at = 0; at < 20; ++at) {
    for (const auto& sp : specials) {
      std::string raw(20, 'a');
      // One 'a' gives way to one or two bytes, so with the two-byte character the text grows to
      // 21.
      raw.replace(at, 1, sp.raw);
      std::string expected(20, 'a');
      expected.replace(at, 1, sp.written);
      std::string out;
      append_string(out, raw);
      EXPECT_EQ(out, '"' + expected + '"') << at << " " << sp.written;
    }
  }
}

// The input is JSON text already written, not a raw string: its quotes and existing escapes stay
// as they are, and just the non-ASCII characters change. A character may take one escape or two:
// U+20BB7 less 0x10000 is 0x10bb7, whose upper and lower ten bits give d842 and dfb7.
TEST(JsonWriteAscii, WritesEveryNonAsciiCharacterAsItsEscape) {
  const struct {
    const char* text;
    const char* ascii;
  } cases[] = {
      {R"({"a":[1,"x\n"]})", R"({"a":[1,"x\n"]})"},
      {"\"\xc3\xa9\"", R"("\u00e9")"},                           // two bytes, still Latin-1
      {"{\"\xe5\x88\x97\":\"\xe8\xbb\x8a\xe4\xb8\xa1 1\"}", R"({"\u5217":"\u8eca\u4e21 1"})"},  // key and value
      {"\"\xf0\xa0\xae\xb7!\"", R"("\ud842\udfb7!")"},                // above U+FFFF: a surrogate pair
      {"\"\xef\xbf\xbf\"", R"("\uffff")"},
      {"\"a\xff\xe5\x88\"", "\"a\xff\xe5\x88\""},                      // bytes that do not decode, kept
  };
  for (const auto& c : cases) {
    std::string out = "[";
    append_ascii(out, c.text);
    EXPECT_EQ(out, std::string("[") + c.ascii) << c.text;
  }
  // Read back, the escaped text is the same value.
  const std::string text = "[\"\xe5\x88\x97\xe8\xbb\x8a\xf0\xa0\xae\xb7\",{\"\xc3\xa9\":-1.5}]";
  std::string ascii;
  append_ascii(ascii, text);
  auto a = parse(text);
  auto b = parse(ascii);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Keys and strings are decoded on parsing, so both spellings must give equal values.
  EXPECT_EQ(*a, *b);
}

// The block-wise writer and size count against a plain byte-by-byte escape, on seeded texts dense and sparse in
// characters to escape, of every length around the 16-byte blocks, appended after text already in the buffer.
TEST(JsonWriteString, BlockWiseEscapingMatchesAPlainReference) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    // unsigned matters: where char is signed, bytes from 0x80 up would be negative, fall below
    // 0x20 and be escaped.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::mt19937 rng(7);
  // The first 13 bytes are counted out, and the zero byte is added separately as the 14th choice.
  const std::string alphabet = std::string("ab\"\\\n\x01\x1f\x7f\xe6\x9d\xb1 /", 13) + std::string(1, '\0');
  // The chance in sixteenths that a byte comes from the alphabet: 0 gives nothing but x, 16 takes
  // each byte from it.
  for (int density : {0, 1, 4, 16}) {
    // Lengths up to 69 cover four full blocks of 16 and a tail of five.
    for (std::size_t len = 0; len < 70; ++len) {
      std::string raw;
      for (std::size_t i = 0; i < len; ++i)
        raw += rng() % 16 < static_cast<unsigned>(density) ? alphabet[rng() % alphabet.size()] : 'x';
      std::string out = "prefix";
      append_string(out, raw);
      const std::string want = reference(raw);
      EXPECT_EQ(out, "prefix" + want) << density << " " << len;
      // The size counts the two enclosing quotes but not the prefix.
      EXPECT_EQ(escaped_size(raw), want.size());
    }
  }
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  auto v = parse(R"({"b":[1,-2,{}],"a":{"x":[],"y":null},"c":"t","d":true,"e":0.5})");
  ASSERT_TRUE(v);
  // A parsed object prints its keys sorted, so a comes before b although the text had them the
  // other way round.
  EXPECT_EQ(write_compact(*v), R"({"a":{"x":[],"y":null},"b":[1,-2,{}],"c":"t","d":true,"e":0.5})");
  EXPECT_EQ(write_indented(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": [],\n"
            "    \"y\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"t\",\n"
            "  \"d\": true,\n"
            "  \"e\": 0.5\n"
            "}");
  // Empty containers stay on one line in the indented style too, at the top level as well as
  // nested.
  EXPECT_EQ(write_indented(Value(Array())), "[]");
  EXPECT_EQ(write_indented(Value(3)), "3");
}

// A streamed record keeps the caller's key order; the same value built generically comes out sorted.
TEST(JsonWriter, StreamedKeysKeepCallerOrder) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("x");
  w.key("b");
  w.begin_array();
  // The same number at two widths: both must come out as 0.1, the float without its widening
  // digits.
  w.f32(0.1f);
  w.f64(0.1);
  w.u64(18446744073709551615ull);
  w.i64(-5);
  w.end_array();
  w.key("a");
  w.null();
  w.end_object();
  EXPECT_EQ(out, R"({"type":"x","b":[0.1,0.1,18446744073709551615,-5],"a":null})");
}

// Streamed in sorted order, the indented writer lays out exactly what the value printer does.
TEST(JsonWriter, StreamedIndentedMatchesTheValuePrinter) {
  std::string out;
  Writer w(out, Writer::Style::indented);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // A finished Value can be put into a stream; its inner lines must continue at the stream's
  // current depth, not start again at zero.
  w.value(*parse(R"({"x":[true,{"y":null}]})"));
  w.end_array();
  w.key("b");
  w.string("t");
  w.end_object();
  EXPECT_EQ(out, write_indented(*parse(R"({"a":[1,{},[],{"x":[true,{"y":null}]}],"b":"t"})")));
}

TEST(JsonWriter, WrittenTextParsesBackToTheSameValue) {
  const char* text =
      R"({"k":[0,-1,1.5,-0.0,1e-7,18446744073709551615,-9223372036854775808,"\u0001\"é",true,false,null,{"z":{}}]})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  auto compact = parse(write_compact(*v));
  auto indented = parse(write_indented(*v));
  ASSERT_TRUE(compact);
  ASSERT_TRUE(indented);
  EXPECT_EQ(*compact, *v);
  EXPECT_EQ(*indented, *v);
  // Doubles compare -0.0 and 0.0 as equal, so the sign of element 3 is checked on its own.
  EXPECT_TRUE(std::signbit(compact->find("k")->as_array()[3].as_f64()));
}

}  // namespace
