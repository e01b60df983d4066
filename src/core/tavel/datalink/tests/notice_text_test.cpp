/*
 * Checks the functions that turn JIS bytes of a notice into UTF-8 text and those that trim, clip
 * and count that text afterwards. The decoding rules are pinned first on plain bytes, then on
 * bytes that carry a reception status, where the text is also split into runs of equal quality.
 * The later tests work on finished strings and include malformed UTF-8, because the text functions
 * must cope with any bytes. Most tests are tables of input and expected output, so a new rule is
 * usually one more row.
 */
#include "core/tavel/datalink/notice_text.h"

#include <gtest/gtest.h>

#include "base/json/write.h"

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The lead byte decides what may follow: from 0x30 up a 7-bit second byte is accepted, while the
// lower rows need bit 7 set on it, apart from the pair 0x21 0x21. So 0x24 0xA2 is read as code
// 0x2422, あ, but 0x24 0x22 stays two single bytes. Bytes that form no character appear in hex, and
// a zero byte appears as a dot.
TEST(DecodeJisText, Cases) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"rows from 0x30 pair with a 7-bit second byte", {0x30, 0x21}, "亜"},
      {"hiragana with a 7-bit second byte is not a pair", {0x24, 0x22}, "<24><22>"},
      {"hiragana with bit 7 set on the second byte", {0x24, 0xA2}, "あ"},
      {"ideographic space", {0x21, 0x21}, "\u3000"},
      {"row 1 with a 7-bit second byte", {0x21, 0x22}, "<21><22>"},
      {"lone last byte", {0x24, 0xA2, 0x30}, "あ<30>"},
      {"line break", {0x0D, 0x0A}, "\n"},
      {"lone carriage return", {0x0D, 0x41}, "<0d><41>"},
      {"zero byte", {0x00, 0x24, 0xA2}, "·あ"},
      {"pair without a character falls to the byte rules", {0x2D, 0xA1, 0x79, 0x21}, "<2d><a1><79><21>"},
      {"fixed code", {0x21, 0xC1}, "\u301C"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_jis_text(c.bytes), c.want);
  }
}

// The used count tells how far to advance. A failed pair must use up one byte only, or the second
// byte would lose its chance to start a character. CR LF uses two although it yields one newline.
TEST(DecodeJisChar, UsedBytes) {
  EXPECT_EQ(decode_jis_char(Bytes{0x30, 0x21, 0x41}).used, 2u);
  EXPECT_EQ(decode_jis_char(Bytes{0x0D, 0x0A}).used, 2u);
  EXPECT_EQ(decode_jis_char(Bytes{0x24, 0x22}).used, 1u);
  EXPECT_EQ(decode_jis_char(Bytes{0x30}).used, 1u);
}

// Only zeros at the end count as padding. A leading zero still shows as a dot, and decode_jis_text
// shows all sixteen.
TEST(DecodeJisField, TrailingZerosDropped) {
  const Bytes zeros(16, 0);
  EXPECT_EQ(decode_jis_field(zeros), "");
  std::string dots;
  for (int i = 0; i < 16; ++i) dots += "·";
  EXPECT_EQ(decode_jis_text(zeros), dots);
  EXPECT_EQ(decode_jis_field(Bytes{0x00, 0x24, 0xA2, 0x00, 0x00}), "·あ");
}

TEST(TrimIdeographicSpace, OnlyU3000AtTheEnds) {
  EXPECT_EQ(trim_ideographic_space("\u3000\u3000あ\u3000い\u3000"), "あ\u3000い");
  EXPECT_EQ(trim_ideographic_space(" あ"), " あ");
  EXPECT_EQ(trim_ideographic_space("\u3000\u3000"), "");
}

using Pair = std::pair<std::uint8_t, ByteStatus>;
constexpr auto V = ByteStatus::Verified;
constexpr auto U = ByteStatus::Unverified;
constexpr auto M = ByteStatus::Missing;

// A character is only as good as its worse byte, and neighbours of equal quality join into one
// run. A missing byte can't complete a pair whatever value comes with it, so the 0x24 before it is
// shown alone.
TEST(DecodeTextRuns, Cases) {
  const struct {
    const char* name;
    std::vector<Pair> pairs;
    std::string text;
    std::vector<std::pair<std::string, TextQuality>> runs;
  } cases[] = {
      {"verified characters join one run", {{0x24, V}, {0xA2, V}, {0x24, V}, {0xA4, V}}, "あい",
       {{"あい", TextQuality::Verified}}},
      {"unverified second byte spoils the character",
       {{0x24, V}, {0xA2, U}, {0x24, V}, {0xA4, V}}, "あい",
       {{"あ", TextQuality::Unverified}, {"い", TextQuality::Verified}}},
      {"empty input", {}, "", {}},
      {"missing byte stops a pair", {{0x24, V}, {0xA2, M}, {0x41, V}}, "<24>…<41>",
       {{"<24>", TextQuality::Verified}, {"…", TextQuality::Missing}, {"<41>", TextQuality::Verified}}},
      {"single byte judged alone", {{0x0D, V}, {0x41, U}}, "<0d><41>",
       {{"<0d>", TextQuality::Verified}, {"<41>", TextQuality::Unverified}}},
      {"unverified pair of a 7-bit code", {{0x41, U}, {0x42, V}}, "疎", {{"疎", TextQuality::Unverified}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_text_runs(c.pairs);
    EXPECT_EQ(r.text, c.text);
    ASSERT_EQ(r.runs.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(r.runs[i].text, c.runs[i].first);
      EXPECT_EQ(r.runs[i].quality, c.runs[i].second);
    }
  }
}

TEST(DecodeTextRuns, FortyMissingBytesGiveOneEllipsis) {
  std::vector<Pair> pairs(40, {0x24, M});
  // If the status were ignored, 0x30 and the first 0x24 would be read as one character.
  pairs.insert(pairs.begin(), {0x30, V});
  const auto r = decode_text_runs(pairs);
  EXPECT_EQ(r.text, "<30>…");
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_EQ(r.runs[1].text, "…");
  EXPECT_STREQ(to_string(r.runs[1].quality), "missing");
}

TEST(DecodeTextRuns, JsonForms) {
  // The first two bytes make one character, unverified because of its second byte. The missing
  // zero gives an ellipsis, not the dot of a received zero.
  const std::vector<Pair> pairs = {{0x24, V}, {0xA2, U}, {0x00, M}};
  EXPECT_EQ(json::write_compact(quality_runs_json(decode_text_runs(pairs).runs)),
            R"([{"quality":"unverified","text":"あ"},{"quality":"missing","text":"…"}])");
  EXPECT_EQ(json::write_compact(optional_text_value(std::nullopt)), "null");
  EXPECT_EQ(json::write_compact(optional_text_value(std::string("中総"))), R"("中総")");
}

// The match is on exactly four bytes: a different last byte or an extra zero gives no name.
TEST(CategoryName, Codes) {
  EXPECT_EQ(category_name(Bytes{0x43, 0x66, 0x41, 0x6D}), "中総");
  EXPECT_EQ(category_name(Bytes{0x3E, 0x70, 0x4A, 0x73}), "情報");
  EXPECT_EQ(category_name(Bytes{0x32, 0x23, 0x41, 0x6D}), "横総");
  EXPECT_EQ(category_name(Bytes{0x32, 0x23, 0x41, 0x6E}), std::nullopt);
  EXPECT_EQ(category_name(Bytes{0x43, 0x66, 0x41, 0x6D, 0x00}), std::nullopt);
  // The names are the JIS codes' own characters.
  EXPECT_EQ(decode_jis_text(Bytes{0x43, 0x66, 0x41, 0x6D}), "中総");
}

// Trimming comes first, and the limit then counts characters, not bytes. In the fourth row the
// outer spaces go, then あ and the inner space are kept, so a clipped text can itself end in a
// space. Dots, tabs and newlines are trimmed too, unlike in trim_ideographic_space.
TEST(ClipText, TrimThenKeepCharacters) {
  const struct {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {" ·あいう· \u3000", 10, "あいう"},
      {"\u00A0\u2003あ い\u205F", 2, "あ "},
      {"あいう", 0, ""},
      {"·\t\n", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.n), c.want) << c.text;
  EXPECT_EQ(trim_ideographic_space(" a"), " a");
  EXPECT_EQ(clip_text(" a", 5), "a");
}

// Every lead byte, alone, cut short after each of its continuation bytes, and between other text: a text function
// must not throw (or read past the end) on any input, whatever the decoder upstream ever hands it.
TEST(ClipText, NeverThrowsOnTruncatedOrInvalidBytes) {
  std::vector<std::string> texts;
  // The 128 lead bytes, cut to lengths 1 to 4 and put in four settings each, give 2048 texts.
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    const std::string full = std::string(1, static_cast<char>(lead)) + "\x81\x82\x83";
    for (std::size_t len = 1; len <= full.size(); ++len) {
      const std::string piece = full.substr(0, len);
      texts.push_back(piece);
      texts.push_back("あ" + piece);
      texts.push_back(piece + " あ");
      texts.push_back(" " + piece + " ");
    }
  }
  // The fixed seed repeats the same strings on each run, and the unsigned arithmetic wraps by
  // definition. The top byte is used because the low bits of such a generator repeat after short
  // cycles.
  std::uint32_t seed = 12345;
  for (int k = 0; k < 2000; ++k) {
    std::string random(static_cast<std::size_t>(k % 9), '\0');
    for (char& c : random) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    texts.push_back(random);
  }
  for (const std::string& t : texts) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 64u}) {
      std::string clipped;
      EXPECT_NO_THROW(clipped = clip_text(t, n)) << testing::PrintToString(t);
      // Replacing a bad byte with a longer sequence, such as the three bytes of U+FFFD, could
      // break this bound.
      EXPECT_LE(clipped.size(), t.size());
    }
    EXPECT_NO_THROW((void)significant_char_count(t));
  }
  EXPECT_EQ(clip_text("ab\xE3\x81", 2), "ab");
}

TEST(SignificantCharCount, SkipsAsciiEllipsisAndDot) {
  // The two characters counted are あ and the ideographic space, which lies outside ASCII.
  EXPECT_EQ(significant_char_count("ab…·あ\u3000"), 2u);
  EXPECT_EQ(significant_char_count(""), 0u);
}

}  // namespace
}  // namespace orvek::datalink
