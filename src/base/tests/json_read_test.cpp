/*
 * Checks how parsed JSON values become typed C++ values and which exact error sentence comes back
 * when they don't fit. Each test parses literal text through one small helper, hands the value to
 * a reader, and compares either the result or the message. The checks climb from single values
 * (description, integers, floats) to names, string maps, whole records and tagged unions. The
 * record tests share a sample struct, its field table and a reader built on both. Messages are
 * compared in full, so a change of wording breaks these tests as surely as a change of rule.
 */
#include "base/json/read.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/json/parse.h"

namespace {

using namespace orvek::json;

// Unparsable text is recorded as a failure without stopping the test: the caller then gets a
// default Value, which reads as null, so the checks after it still run and report.
Value P(const char* text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The kind depends on how the number is written, not on its size alone: 300 is an integer, while
// 16.0 and 1e2 are floating point though both are whole. 18446744073709551616 is 2^64, one past
// the largest u64, and so turns into a float; -0 does too, since an integer can't hold its sign.
TEST(JsonDescribe, RendersTheFoundValue) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"300", "integer `300`"},
      {"-1", "integer `-1`"},
      {"16.0", "floating point `16.0`"},
      {"1e2", "floating point `100.0`"},
      {"0.5", "floating point `0.5`"},
      {"1e20", "floating point `1e+20`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {R"("\\\t\r\n\u0000")", R"(string "\\\t\r\n\0")"},
      {R"("\u0001\u007f")", R"(string "\u{1}\u{7f}")"},
      {"\"東京\"", "string \"東京\""},
      {"\"e\xcc\x81\"", R"(string "e\u{301}")"},  // combining acute accent
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(P(c.json)), c.text) << c.json;
  // The same null has two names: "unit value" by default, as in the table above, and "null" when
  // the context asks for it.
  EXPECT_EQ(describe(Value(), ReadContext{NullName::null}), "null");
  // An infinity has a spelling in messages, although the JSON writer puts null in its place.
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

// Two kinds of refusal are told apart. An integer outside the width is an invalid value (256 for
// u8, -1 for u64), while anything not held as an integer is an invalid type, even 1.0, whose value
// would fit. 2^64 falls in the second group because parsing has already made it a float.
TEST(JsonReadIntegers, WidthSignAndFractionRules) {
  const struct {
    const char* json;
    int width;  // 8, 16, 32, 64
    // The message also names the expected width, so a row fails if the wrong reader answers.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0", 8, nullptr},
      {"255", 8, nullptr},
      {"256", 8, "invalid value: integer `256`, expected u8"},
      {"-1", 8, "invalid value: integer `-1`, expected u8"},
      {"16.0", 8, "invalid type: floating point `16.0`, expected u8"},
      {"1e2", 8, "invalid type: floating point `100.0`, expected u8"},
      {"\"1\"", 8, "invalid type: string \"1\", expected u8"},
      {"65535", 16, nullptr},
      {"70000", 16, "invalid value: integer `70000`, expected u16"},
      {"1234.0", 16, "invalid type: floating point `1234.0`, expected u16"},
      {"4294967295", 32, nullptr},
      {"4294967296", 32, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", 64, nullptr},
      {"18446744073709551616", 64, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"-1", 64, "invalid value: integer `-1`, expected u64"},
      {"1.0", 64, "invalid type: floating point `1.0`, expected u64"},
      {"null", 64, "invalid type: unit value, expected u64"},
  };
  for (const auto& c : cases) {
    const Value v = P(c.json);
    // The four readers return different result types; keeping just the optional error lets one set
    // of checks below serve them all.
    std::optional<ReadError> err;
    switch (c.width) {
      case 8: err = read_u8(v).has_value() ? std::nullopt : std::optional(read_u8(v).error()); break;
      case 16: err = read_u16(v).has_value() ? std::nullopt : std::optional(read_u16(v).error()); break;
      case 32: err = read_u32(v).has_value() ? std::nullopt : std::optional(read_u32(v).error()); break;
      // Any width other than 8, 16 or 32 lands here, so a mistyped width in the table would be
      // tested as u64.
      default: err = read_u64(v).has_value() ? std::nullopt : std::optional(read_u64(v).error()); break;
    }
    if (c.error) {
      // Must be an ASSERT: the next line dereferences err, which is empty if the value was wrongly
      // accepted.
      ASSERT_TRUE(err) << c.json << " u" << c.width;
      EXPECT_EQ(err->message, c.error);
    } else {
      EXPECT_FALSE(err) << c.json << " u" << c.width << ": " << err->message;
    }
  }
  // The table checks acceptance alone; here the value itself must survive. A detour through double
  // would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(*read_u64(P("18446744073709551615")), 18446744073709551615ull);
  // -32768 is the lowest i16, and one less is refused by value, not by type.
  EXPECT_EQ(*read_i16(P("-32768")), -32768);
  EXPECT_EQ(read_i16(P("-32769")).error().message, "invalid value: integer `-32769`, expected i16");
}

// A number that is finite as written but not in the field's width must not slip through as an infinity: it
// would be written back as null and make the saved text unreadable.
TEST(JsonReadFloats, NonFiniteResultsAreRefused) {
  EXPECT_EQ(*read_f32(P("40")), 40.0f);
  EXPECT_EQ(*read_f32(P("0.1")), 0.1f);
  EXPECT_EQ(*read_f32(P("-3.4028235e38")), -3.4028235e38f);
  // 1e39 is an ordinary double but exceeds the largest float, about 3.4e38, so the message can
  // still show the number as written.
  EXPECT_EQ(read_f32(P("1e39")).error().message, "invalid value: floating point `1e+39`, expected f32");
  EXPECT_EQ(read_f32(P("-1e39")).error().message, "invalid value: floating point `-1e+39`, expected f32");
  // Just below the midpoint to 2^128 still rounds to the largest float; the midpoint itself does not.
  EXPECT_EQ(*read_f32(Value(0x1.fffffefffffffp127)), 3.4028235e38f);
  // The largest float is 0x1.fffffep127 and the next step would be 2^128. This value lies exactly
  // halfway, and a tie rounds to the even neighbour, which is 2^128 and so an infinity.
  EXPECT_FALSE(read_f32(Value(0x1.ffffffp127)));
  EXPECT_EQ(read_f32(P("true")).error().message, "invalid type: boolean `true`, expected f32");
  EXPECT_EQ(*read_f64(P("1e308")), 1e308);
  // Integers are accepted for a float field, rounded if need be: both sides here come to 2^64.
  EXPECT_EQ(*read_f64(P("18446744073709551615")), 18446744073709551615.0);
  // JSON has no spelling for an infinity, so the Value is built directly.
  EXPECT_EQ(read_f64(Value(std::numeric_limits<double>::infinity())).error().message,
            "invalid value: floating point `inf`, expected f64");
  EXPECT_EQ(read_f64(P("\"2\"")).error().message, "invalid type: string \"2\", expected f64");
}

// The result is the position in the list of names, so "up" gives 1. A name may also come as the
// single key of a map, but then its value must be null: {"up":1} is refused for the 1, not for the
// key. Matching is case-sensitive, and a map with no key or two keys gets the same message.
TEST(JsonReadNames, StringOrSingleKeyMap) {
  constexpr std::array<std::string_view, 2> names = {"down", "up"};
  EXPECT_EQ(*read_name(P(R"("up")"), names), 1u);
  EXPECT_EQ(*read_name(P(R"({"up":null})"), names), 1u);
  EXPECT_EQ(read_name(P(R"("Up")"), names).error().message, "unknown variant `Up`, expected `down` or `up`");
  EXPECT_EQ(read_name(P(R"({"up":1})"), names).error().message, "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_name(P(R"({})"), names).error().message, "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_name(P(R"({"up":null,"down":null})"), names).error().message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_name(P("3"), names).error().message, "invalid type: integer `3`, expected string or map");
}

// The wording changes with the count: one name stands alone, two are joined by "or", and longer
// lists start with "one of". For elements, 1 alone takes the singular; 0 is plural.
TEST(JsonReadNames, ListsOfOneTwoAndMoreNames) {
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"dir", "cu8"};
  constexpr std::array<std::string_view, 4> four = {"pause", "resume", "seek", "speed"};
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`dir` or `cu8`");
  EXPECT_EQ(name_list(four), "one of `pause`, `resume`, `seek`, `speed`");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
}

// In the second text b comes first and is bad as well, yet the error is about a: members are
// visited in sorted key order, not in the order written.
TEST(JsonReadMaps, StringMapRefusesTheFirstBadMemberInKeyOrder) {
  auto m = read_string_map(P(R"({"b":"2","a":"1"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin()->first, "a");
  EXPECT_EQ(read_string_map(P(R"({"b":2,"a":true})")).error().message,
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_string_map(P("[]")).error().message, "invalid type: sequence, expected a map");
}

// A record of three fields, the middle one with a default, read in both forms.
struct Rec {
  std::string a;
  // An absent b leaves this initial value standing, because the reader callback isn't asked to
  // assign it.
  std::uint8_t b = 7;
  bool c = false;
};
// The flag says whether the field is required. The order matters twice: it gives the index passed
// to the callback and the element's position in the array form.
constexpr FieldSpec kRecFields[] = {{"a", true}, {"b", false}, {"c", true}};

ReadResult<Rec> read_rec(const Value& v) {
  Rec r;
  // The callback gets an index into kRecFields and the value found for that field. It stores the
  // value in r or returns the error, which ends up as the result of read_record.
  auto err = read_record(v, "struct Rec", kRecFields, {}, [&](std::size_t i, const Value& f) -> std::optional<ReadError> {
    if (i == 0) return assign(r.a, read_string(f));
    if (i == 1) return assign(r.b, read_u8(f));
    // Index 2 is the one case left, so a fourth entry in kRecFields would need its own branch
    // before this line.
    return assign(r.c, read_bool(f));
  });
  // A failed read may have filled some fields already; returning the error drops the half-read
  // record.
  if (err) return std::unexpected(*err);
  return r;
}

// The unknown key zz is ignored whatever it holds, and the missing b keeps its 7. A bad value is
// reported ahead of a missing field: {"c":1} lacks a, but the complaint is about c. A null counts
// as a present value of the wrong type, not as an absence.
TEST(JsonReadRecords, ObjectForm) {
  auto r = read_rec(P(R"({"c":true,"a":"x","zz":[1,{}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, "x");
  EXPECT_EQ(r->b, 7);
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `a`"},
      {R"({"a":"x"})", "missing field `c`"},
      {R"({"c":1})", "invalid type: integer `1`, expected a boolean"},  // values before absences
      {R"({"c":1,"b":-1})", "invalid value: integer `-1`, expected u8"},  // first bad in key order
      {R"({"a":null,"c":true})", "invalid type: unit value, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rec(P(c.json)).error().message, c.error) << c.json;
}

// In ["x"] the missing b has a default and is passed over, so the failure comes at c, index 2;
// that is the length reported, though the array holds one element. With [] the required a fails at
// index 0. Too many elements are an error, unlike unknown keys in an object.
TEST(JsonReadRecords, ArrayForm) {
  auto r = read_rec(P(R"(["x",9,true])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->b, 9);
  EXPECT_EQ(read_rec(P(R"(["x"])")).error().message, "invalid length 2, expected struct Rec with 3 elements");
  EXPECT_EQ(read_rec(P(R"([])")).error().message, "invalid length 0, expected struct Rec with 3 elements");
  EXPECT_EQ(read_rec(P(R"(["x",1,true,4])")).error().message, "invalid length 4, expected fewer elements in array");
}

TEST(JsonReadTags, StringTagsAndVariantPositions) {
  constexpr std::array<std::string_view, 2> names = {"auto", "manual_db"};
  const UnionSpec by_name{"RtlGain", "mode", names, false};
  // The last flag also admits a variant's position as the tag. With it off, the integer 1 is a
  // wrong type; with it on, it selects names[1].
  const UnionSpec by_index{"RtlGain", "mode", names, true};
  EXPECT_EQ(read_tag(P(R"({"mode":"manual_db","db":1})"), by_name)->variant, 1u);
  EXPECT_EQ(read_tag(P(R"({"mode":1})"), by_index)->variant, 1u);
  EXPECT_EQ(read_tag(P(R"({"mode":1})"), by_name).error().message,
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(read_tag(P(R"({"mode":2})"), by_index).error().message,
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A negative integer is refused as a type, while 2, which is merely past the end, is refused as
  // a value.
  EXPECT_EQ(read_tag(P(R"({"mode":-1})"), by_index).error().message,
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(read_tag(P(R"({"mode":1.0})"), by_index).error().message,
            "invalid type: floating point `1.0`, expected variant identifier");
  EXPECT_EQ(read_tag(P(R"({"mode":"Auto"})"), by_name).error().message,
            "unknown variant `Auto`, expected `auto` or `manual_db`");
  EXPECT_EQ(read_tag(P(R"({"db":1})"), by_name).error().message, "missing field `mode`");
  EXPECT_EQ(read_tag(P(R"([])"), by_name).error().message, "missing field `mode`");
  EXPECT_EQ(read_tag(P(R"("auto")"), by_name).error().message,
            "invalid type: string \"auto\", expected internally tagged enum RtlGain");
  // In the array form the first element is the tag and rest holds what follows it, here [3], ready
  // to be read as the variant's own fields.
  auto t = read_tag(P(R"(["manual_db",3])"), by_name);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->rest.is_array());
  EXPECT_EQ(t->rest.element_list().size(), 1u);
}

}  // namespace
