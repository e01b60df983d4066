/*
 * Checks the UTF-8 helpers in two ways: tables of byte strings with known answers, and a
 * comparison of utf8_lossy with Python's decoder. The table tests need nothing outside the
 * process. The comparison writes seeded random inputs to a temporary directory, lets one Python
 * process convert them in number order, and compares the joined output with the same join made
 * here. It therefore needs a POSIX shell and /usr/bin/python3.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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
    // ASSERT ends the test when only one side has a value; going on could read *c.value from an
    // empty optional.
    ASSERT_EQ(cp.has_value(), c.value.has_value()) << testing::PrintToString(c.bytes);
    if (cp) {
      EXPECT_EQ(cp->value, *c.value);
      // Each valid row holds exactly one character, so the length must cover the whole row: 3 for
      // E3 80 80.
      EXPECT_EQ(cp->length, c.bytes.size());
    }
  }
}

TEST(Unicode, WhiteSpaceSetAndBlankText) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Several of these sit right beside the set: 0x08 and 0x0E flank 0x09..0x0D, 0x200B follows
  // 0x200A, and 0x3001 follows 0x3000.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x3001}) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80\xC2\xA0"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xFF"));  // an undecodable byte is content

  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  EXPECT_TRUE(contains_white_space("a\xE3\x80\x80" "b"));
  // An undecodable byte is stepped over here, so the space behind it is still found.
  EXPECT_TRUE(contains_white_space("\xFF "));
  EXPECT_FALSE(contains_white_space("host.example"));
}

TEST(Utf8Lossy, ReplacesEachMalformedRunOnce) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii text, longer than eight", "plain ascii text, longer than eight"},
      {"無線1", "無線1"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE7\x84", "\uFFFD"},                      // cut short: one replacement for the prefix
      {"\xE7\x84" "abc", "\uFFFD" "abc"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                // overlong: no byte starts a valid prefix beyond itself
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},
      {"12345678\x80" "9", "12345678\uFFFD" "9"},
  };
  // In the last row 12345678 is skipped as one eight-byte word, and the stray 0x80 is then met by
  // the byte-wise path.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// Python's "replace" error handler follows the same rule (the longest prefix of a well-formed sequence becomes
// one replacement character): seeded random bytes, biased towards UTF-8 lead and continuation bytes.
TEST(Utf8Lossy, AgreesWithPythonOnRandomBytes) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const auto dir = std::filesystem::temp_directory_path() / ("orvek-lossy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> inputs;
  for (int n = 0; n < 300; ++n) {
    // Lengths run from 0 to 39, so empty input can occur too.
    std::string s(rng() % 40, '\0');
    for (char& ch : s) {
      const unsigned pick = rng() % 4;
      // One quarter ASCII, one quarter continuation bytes (0x80..0xBF), and half 0xC0..0xFF, which
      // includes bytes that never occur in UTF-8.
      ch = static_cast<char>(pick == 0 ? rng() % 0x80 : pick == 1 ? 0x80 + rng() % 0x40 : 0xC0 + rng() % 0x40);
    }
    inputs.push_back(s);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(dir / std::to_string(n), std::ios::binary) << s;
  }
  // The single \n escapes become real line breaks in the script. The four backslashes become two
  // in the string, and the shell's double quotes make them one, so Python sees b'\n'.
  const std::string cmd = "/usr/bin/python3 -c \"import sys\nfor n in range(300):\n"
                          "  sys.stdout.buffer.write(open(sys.argv[1] + '/' + str(n), 'rb').read()"
                          ".decode('utf-8', 'replace').encode() + b'\\\\n')\" " + dir.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  while (std::size_t k = std::fread(buf, 1, sizeof buf, p)) got.append(buf, k);
  // Output is read to its end before this wait; a status other than 0 means the script failed and
  // its output proves nothing.
  ASSERT_EQ(::pclose(p), 0);
  std::filesystem::remove_all(dir);
  std::string want;
  for (const auto& s : inputs) want += utf8_lossy(s) + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
