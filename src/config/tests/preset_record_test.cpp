// Preset records in their JSON form, the channel copy and the file-name form of channel names.

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "config/config.h"
#include "config/preset.h"

namespace {

using namespace orvek;
using namespace orvek::config;

// Text that doesn't parse as JSON is a mistake in the test and is reported here. The returned
// result carries only what read_preset_body refuses.
json::ReadResult<PresetBody> read_body(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return read_preset_body(*v);
}

std::string body_text(const PresetBody& b) {
  std::string out;
  json::Writer w(out);
  write_json(w, b);
  return out;
}

// The closing brace is left out so that a test can append more fields before ending the object.
constexpr std::string_view kChannel =
    R"({"id":"d1","name":"下り 1","freq_hz":335012500,"direction":"down","kind":"data","group":"g")";

// The expected text fixes the field order and shows an unset pair written as null instead of being
// dropped. Reading the text back must then give an equal body, with one pair set and one unset.
TEST(PresetJson, WritesFieldsInOrderWithPairAlwaysPresent) {
  PresetBody b{"東京", 335000000, "orv-std",
               {{"d1", "下り 1", 335012500, Direction::Down, ChannelKind::Data, std::nullopt, "g"},
                {"u1", "上り", 335500000, Direction::Up, ChannelKind::Voice, "d1", "g"}}};
  EXPECT_EQ(body_text(b),
            R"({"label":"東京","center_hz":335000000,"tables":"orv-std","channels":[)"
            R"({"id":"d1","name":"下り 1","freq_hz":335012500,"direction":"down","kind":"data","pair":null,"group":"g"},)"
            R"({"id":"u1","name":"上り","freq_hz":335500000,"direction":"up","kind":"voice","pair":"d1","group":"g"}]})");
  auto back = read_body(body_text(b));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, b);
}

TEST(PresetJson, PairNullAndAbsentAreTheSameAndUnknownKeysAreIgnored) {
  const std::string pre = R"({"label":"x","center_hz":1,"tables":"t","channels":[)";
  // The appended "}]}" closes the channel, the array and the body in turn. The other text adds its
  // extra keys at both the channel and the body level.
  auto absent = read_body(pre + std::string(kChannel) + "}]}");
  auto null = read_body(pre + std::string(kChannel) + R"(,"pair":null,"note":"n"}],"extra":1})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->channels[0].pair);
}

// An explicit empty string is kept as it is. Replacing it with the default would hide it from
// validate_preset, which reports empty tables.
TEST(PresetJson, TablesDefaultOnlyWhenMissing) {
  auto missing = read_body(R"({"label":"x","center_hz":1,"channels":[]})");
  auto empty = read_body(R"({"label":"x","center_hz":1,"tables":"","channels":[]})");
  ASSERT_TRUE(missing && empty);
  EXPECT_EQ(missing->tables, default_tables());
  EXPECT_EQ(empty->tables, "");
}

TEST(PresetJson, RefusesBadShapes) {
  const std::string pre = R"({"label":"x","center_hz":1,"channels":[)";
  // freq_hz comes last and without a value, so a case can append the number under test and then
  // close the braces.
  const std::string ch = R"({"id":"d","name":"n","direction":"down","kind":"data","group":"g","freq_hz":)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Most cases also lack "tables", which has a default and so never shows up in the messages. The
  // texts are compared whole, so rewording a reader message breaks this test.
  const Case cases[] = {
      {R"({"center_hz":1,"channels":[]})", "missing field `label`"},
      {R"({"label":"x","channels":[]})", "missing field `center_hz`"},
      {R"({"label":"x","center_hz":1})", "missing field `channels`"},
      {pre + ch + "-1}]}", "invalid value: integer `-1`, expected u64"},
      {pre + ch + "851.5}]}", "invalid type: floating point `851.5`, expected u64"},
      {pre + R"({"id":"d","name":"n","freq_hz":1,"direction":"left","kind":"data","group":"g"}]})",
       "unknown variant `left`, expected `down` or `up`"},
      {pre + R"({"id":"d","name":"n","freq_hz":1,"direction":"up","kind":"talk","group":"g"}]})",
       "unknown variant `talk`, expected one of `data`, `common`, `voice`"},
      {pre + R"({"id":"d","freq_hz":1,"direction":"up","kind":"data","group":"g"}]})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = read_body(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // 18446744073709551615 is 2^64 - 1, the largest u64. Reading only asks that the number fits the
  // type; the 100 GHz limit belongs to validate_preset.
  auto max = read_body(pre + ch + "18446744073709551615}]}");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->channels[0].freq_hz, 18446744073709551615ULL);
}

TEST(CloneChannels, CopiesAreIndependent) {
  EXPECT_TRUE(clone_channels({}).empty());
  // The two channels name each other as pair, and the copy must keep those ids unchanged.
  std::vector<Channel> src{{"a", "A", 1, Direction::Down, ChannelKind::Data, "b", "g"},
                           {"b", "B", 2, Direction::Up, ChannelKind::Data, "a", "g"}};
  auto copy = clone_channels(src);
  EXPECT_EQ(copy, src);
  // One edit changes a string and the other the length, so sharing at either level would show in
  // the source.
  copy[0].name = "changed";
  copy.pop_back();
  EXPECT_EQ(src[0].name, "A");
  EXPECT_EQ(src.size(), 2u);
}

TEST(ChannelFileName, RemovesUnsafeAndControlCharactersAndMarksWhiteSpace) {
  struct Case {
    std::string_view name, form;
  };
  // Unsafe characters vanish while white space becomes an underscore: "A/B: 1" loses '/' and ':'
  // and turns into "AB_1". Tab, newline and U+0085 are white space too, but being controls they
  // are removed. Some literals are split because a hex escape would otherwise swallow a following
  // letter such as 'd' as another digit.
  const Case cases[] = {
      {"下り 1", "下り_1"},
      {"A/B: 1", "AB_1"},
      {"a/b:c d", "abc_d"},
      {"a\"*/:<>?\\|b", "ab"},
      {"a\tb\nc\x7f" "d\xC2\x85" "e\xC2\x9F" "f", "abcdef"},  // controls go, even the white-space ones
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xAF" "d\xE2\x81\x9F" "e\xE1\x9A\x80" "f", "a_b_c_d_e_f"},
      {"a\xE2\x80\xA8" "b\xE2\x80\x8A" "c", "a_b_c"},
      {"?/|", ""},
      {"", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(channel_file_name(c.name), c.form) << c.name;
}

}  // namespace
