#include "base/unicode.h"

#include <gtest/gtest.h>

namespace {

using namespace orvek;

TEST(Unicode, DecodesWellFormedAndRefusesMalformed) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> value;
  };
  const Case cases[] = {
      {"a", U'a'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xE3\x80\x80", U'\u3000'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xC0\xAF", std::nullopt},          // overlong "/"
      {"\xE0\x80\xAF", std::nullopt},      // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xE3\x80", std::nullopt},          // cut short
      {"\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cp = decode_utf8(c.bytes, 0);
    ASSERT_EQ(cp.has_value(), c.value.has_value()) << testing::PrintToString(c.bytes);
    if (cp) {
      EXPECT_EQ(cp->value, *c.value);
      EXPECT_EQ(cp->length, c.bytes.size());
    }
  }
}

TEST(Unicode, WhiteSpaceSetAndBlankText) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x3001}) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80\xC2\xA0"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xFF"));  // an undecodable byte is content

  EXPECT_TRUE(contains_white_space("a\xE3\x80\x80" "b"));
  EXPECT_TRUE(contains_white_space("\xFF "));
  EXPECT_FALSE(contains_white_space("host.example"));
}

}  // namespace

namespace {

// One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends (Table 3-8's example included).
TEST(Unicode, LossyRepairReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view repaired;
  };
  const Case cases[] = {
      {"", ""},
      {"plain 東京", "plain 東京"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong lead: two separate bytes
      {"\xE3\x80", "\xEF\xBF\xBD"},                                // cut short: one replacement
      {"\xE3\x80x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: every byte alone
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
}

}  // namespace
