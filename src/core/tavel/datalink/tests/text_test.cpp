/*
 * Checks text decoding from the two-byte character lookup up to the split fields, stamps and JSON
 * values. The lookup is compared with glibc's converter, and the run search with a plain scan in
 * the reference namespace, on hand-made, random and long payloads. That scan calls jis_to_char
 * itself, so it checks the scanning and not the character table, which is why the lookup has tests
 * of its own. The later tests start from decoded fields, in which character 0x1F divides the
 * Japanese part from the English part.
 */
#include "core/tavel/datalink/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>

#include "base/json/write.h"

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// glibc's EUC-JP converter on one two-byte code; none when it reports the input malformed.
class EucJp {
 public:
  // Naming the byte order in UTF-32LE keeps iconv from writing a byte order mark, so one character
  // is exactly four output bytes, which decode relies on.
  EucJp() : cd_(iconv_open("UTF-32LE", "EUC-JP")) {}
  ~EucJp() { iconv_close(cd_); }
  std::optional<char32_t> decode(std::uint8_t a, std::uint8_t b) {
    // A call with null buffers puts the converter back into its initial state, so a code that
    // failed before cannot influence this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(a), static_cast<char>(b)};
    char out[16];
    char* ip = in;
    char* op = out;
    std::size_t il = 2, ol = sizeof out;
    // Leftover input counts as a failure too: both bytes have to be consumed by the one character.
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return std::nullopt;
    if (sizeof out - ol != 4) return std::nullopt;
    char32_t cp = 0;
    // Builds the value from the last byte down because the output is little-endian: 42 30 00 00
    // gives 0x3042.
    for (int i = 3; i >= 0; --i) cp = (cp << 8) | static_cast<unsigned char>(out[i]);
    return cp;
  }

 private:
  iconv_t cd_;
};

TEST(JisToChar, EqualsGlibcEucJpOnEveryKeptCode) {
  EucJp glibc;
  int mapped = 0;
  for (int hi = 0x21; hi <= 0x7E; ++hi) {
    for (int lo = 0x21; lo <= 0x7E; ++lo) {
      const int code = hi << 8 | lo;
      // Rows 0x2D and 0x79 to 0x7C must give no character here, whatever glibc makes of them.
      const bool excluded_row = hi == 0x2D || (hi >= 0x79 && hi <= 0x7C);
      // These six codes are left out of the comparison; the next test pins each of them to a value
      // of its own.
      const bool fixed = code == 0x2141 || code == 0x2142 || code == 0x215D || code == 0x2171 ||
                         code == 0x2172 || code == 0x224C;
      const auto ours = jis_to_char(static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(lo));
      if (excluded_row) {
        EXPECT_FALSE(ours) << std::hex << code;
        continue;
      }
      if (fixed) continue;
      // EUC-JP is the same code with 0x80 added to both bytes. Two empty optionals compare equal,
      // so cells that glibc leaves unassigned must be unassigned here as well.
      EXPECT_EQ(ours, glibc.decode(static_cast<std::uint8_t>(hi + 0x80), static_cast<std::uint8_t>(lo + 0x80)))
          << std::hex << code;
      mapped += ours.has_value();
    }
  }
  EXPECT_GT(mapped, 6800);  // the converter answered at all
}

// The lookup takes 7-bit codes from 0x21 to 0x7E. The pair A4 A2, the EUC form of 24 22, is
// refused, so callers have to take off 0x80 first.
TEST(JisToChar, FixedCodesAndEdges) {
  struct Case {
    int hi, lo;
    std::optional<char32_t> want;
  } cases[] = {
      {0x21, 0x41, U'\u301C'}, {0x21, 0x42, U'\u2016'}, {0x21, 0x5D, U'\u2212'}, {0x21, 0x71, U'\u00A2'},
      {0x21, 0x72, U'\u00A3'}, {0x22, 0x4C, U'\u00AC'}, {0x21, 0x21, U'\u3000'}, {0x24, 0x22, U'あ'},
      {0x30, 0x21, U'亜'},     {0x74, 0x26, U'熙'},     {0x2D, 0x21, std::nullopt}, {0x79, 0x21, std::nullopt},
      {0x7C, 0x7E, std::nullopt}, {0x20, 0x21, std::nullopt}, {0x21, 0x7F, std::nullopt},
      {0xA4, 0xA2, std::nullopt}, {0x22, 0x2F, std::nullopt},  // unassigned cell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jis_to_char(static_cast<std::uint8_t>(c.hi), static_cast<std::uint8_t>(c.lo)), c.want)
        << std::hex << c.hi << " " << c.lo;
  }
}

// The scan as written: every start, every field re-decoded. The fast scan must agree with it exactly.
namespace reference {

// One decoded position. With ok false nothing could be read there and the other members carry no
// meaning; width is the number of bytes to step over.
struct Char {
  bool ok = false;
  char32_t cp = 0;
  int width = 0;
  char cls = 0;  // 'S' separator, 'E' English, 'J' Japanese, 'B' single-byte
};

// Accepts tab, line feed, carriage return and printable ASCII; other bytes give a Char with ok
// false.
Char single(std::uint8_t c) {
  if (c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0x7E)) return {true, c, 1, 'B'};
  return {};
}

// Decodes the character at x, which must be inside p. The order of the tests matters: 2A 6B has to
// be tried first, or it would be read as the two ASCII characters * and k. A lone last byte can't
// start a pair and goes straight to the single-byte rule.
Char at(const Bytes& p, std::size_t x) {
  const auto c = p[x];
  if (x + 1 < p.size() && c == 0x2A && p[x + 1] == 0x6B) return {true, 0x1F, 2, 'S'};
  if (x + 1 >= p.size()) return single(c);
  const auto b = p[x + 1];
  const bool hb = b >= 0xA1 && b <= 0xFE;
  if (c == 0xAA && hb) {
    // Four cells of this row have a meaning; the others become U+FFFD but still count as English
    // characters, so they don't break the run.
    char32_t cp = b == 0xE0 ? 0x20 : b == 0xE5 ? 0x14C : b == 0xE8 ? 0x16B : b == 0xEA ? 0x14D : 0xFFFD;
    return {true, cp, 2, 'E'};
  }
  // Taking off 0x80 gives the ASCII character: A9 C1 becomes 0x41, the letter A.
  if (c == 0xA9 && hb) return {true, static_cast<char32_t>(b - 0x80), 2, 'E'};
  if (c == 0xA9 || c == 0xAA) return {};
  if (c >= 0xA1 && c <= 0xFE && hb) {
    auto ch = jis_to_char(c - 0x80, b - 0x80);
    if (!ch) return {};
    return {true, *ch, 2, 'J'};
  }
  // The offset moves A1 to DF onto U+FF61 to U+FF9F: B1 + FEC0 = FF71, the half-width ｱ.
  if (c == 0x8E && b >= 0xA1 && b <= 0xDF) return {true, static_cast<char32_t>(b + 0xFEC0), 2, 'J'};
  return single(c);
}

// True also when x is at or past the end, so an exhausted payload and a tail of zeros are treated
// alike.
bool zeros_from(const Bytes& p, std::size_t x) {
  for (; x < p.size(); ++x)
    if (p[x] != 0) return false;
  return true;
}

// Tries each non-zero offset as the start of a chain of fields, each a count byte followed by that
// many characters. A bad character or a breach of the class rule drops the whole chain, not just
// the field. Among the chains left, the one with the most fields wins, then the one spanning more
// bytes.
std::optional<TextRun> find(const Bytes& p) {
  const std::size_t n = p.size();
  std::optional<TextRun> best;
  for (std::size_t s = 0; s < n; ++s) {
    // A run can't begin with an empty field, although a zero count further on is accepted as one.
    if (p[s] == 0) continue;
    TextRun run;
    run.start = s;
    std::size_t pos = s;
    bool failed = false;
    for (;;) {
      if (pos >= n || zeros_from(p, pos)) {
        run.end = pos;
        break;
      }
      TextField f;
      // The count is in characters, not bytes, and the separator counts as one: 03 A4 A2 2A 6B A9
      // C1 is a complete field of three.
      const int count = p[pos++];
      std::string classes;
      for (int i = 0; i < count; ++i) {
        // The payload ran out before the count was reached. What was decoded so far is kept and
        // the field is marked truncated.
        if (pos >= n || zeros_from(p, pos)) {
          f.truncated = true;
          break;
        }
        const Char ch = at(p, pos);
        if (!ch.ok) {
          failed = true;
          break;
        }
        append_utf8(f.text, ch.cp);
        classes.push_back(ch.cls);
        pos += ch.width;
      }
      if (failed) break;
      const auto sep = classes.find('S');
      // Class rule: without a separator the field must hold no English characters. With one, there
      // must be exactly one, no English before it, and at least one character after it, all of
      // them English. It is applied to truncated fields as well, so one that breaks off right on
      // the separator fails.
      if (sep == std::string::npos) {
        failed = classes.find('E') != std::string::npos;
      } else {
        failed = classes.find('S', sep + 1) != std::string::npos || sep + 1 == classes.size() ||
                 classes.substr(0, sep).find('E') != std::string::npos ||
                 classes.substr(sep + 1).find_first_not_of('E') != std::string::npos;
      }
      if (failed) break;
      run.fields.push_back(f);
      // Nothing can follow a truncated field. The end is the full length here, zeros included: 02
      // A4 A2 00 00 ends at 5, while 01 A4 A2 00 00 ends at 3.
      if (f.truncated) {
        run.end = n;
        break;
      }
    }
    if (failed || run.fields.empty()) continue;
    // Both comparisons are strict, so on a full tie the earlier start stays.
    if (!best || run.fields.size() > best->fields.size() ||
        (run.fields.size() == best->fields.size() && run.end - run.start > best->end - best->start)) {
      best = run;
    }
  }
  return best;
}

}  // namespace reference

// Compares two results and prints the payload in hex with each failure. The size check has to be
// fatal, since the loop below indexes both field lists with one counter.
void expect_same(const std::optional<TextRun>& got, const std::optional<TextRun>& want, const Bytes& p) {
  ::testing::Message m;
  for (auto b : p) m << std::hex << int(b) << ' ';
  ASSERT_EQ(got.has_value(), want.has_value()) << m;
  if (!got) return;
  EXPECT_EQ(got->start, want->start) << m;
  EXPECT_EQ(got->end, want->end) << m;
  ASSERT_EQ(got->fields.size(), want->fields.size()) << m;
  for (std::size_t i = 0; i < got->fields.size(); ++i) {
    EXPECT_EQ(got->fields[i].text, want->fields[i].text) << m;
    EXPECT_EQ(got->fields[i].truncated, want->fields[i].truncated) << m;
  }
}

struct RunCase {
  const char* name;
  Bytes payload;
  std::size_t start, end;
  std::vector<std::pair<std::string, bool>> fields;  // text, truncated
};

TEST(FindTextRun, Cases) {
  const std::string sep = "\x1F";
  const RunCase cases[] = {
      {"two of three characters present", {0x03, 0xA4, 0xA2, 0xA4, 0xA4}, 0, 5, {{"あい", true}}},
      {"separator then English row", {0x03, 0xA4, 0xA2, 0x2A, 0x6B, 0xA9, 0xC1}, 0, 7, {{"あ" + sep + "A", false}}},
      {"English replacement cell", {0x03, 0xA4, 0xA2, 0x2A, 0x6B, 0xAA, 0xE1}, 0, 7,
       {{"あ" + sep + "\xEF\xBF\xBD", false}}},
      {"macron letters and space", {0x05, 0x2A, 0x6B, 0xAA, 0xE5, 0xAA, 0xE0, 0xAA, 0xE8, 0xAA, 0xEA}, 0, 11,
       {{sep + "Ō ūō", false}}},
      {"trailing zeros end the run, not truncated", {0x01, 0xA4, 0xA2, 0x00, 0x00}, 0, 3, {{"あ", false}}},
      {"zeros inside a field truncate it", {0x02, 0xA4, 0xA2, 0x00, 0x00}, 0, 5, {{"あ", true}}},
      {"empty field in the middle", {0x01, 0x41, 0x00, 0x01, 0x42}, 0, 5, {{"A", false}, {"", false}, {"B", false}}},
      {"half-width katakana and ASCII", {0x03, 0x8E, 0xB1, 0x41, 0x09}, 0, 5, {{"ｱA\t", false}}},
      {"lone last byte by the single-byte rule", {0x02, 0xA4, 0xA2, 0x41}, 0, 4, {{"あA", false}}},
      // The runs from 0 to 2 fail on 0xFF or 0x01; the one from 3 is the best that remains.
      {"invalid byte discards the run", {0x02, 0x41, 0xFF, 0x01, 0x42, 0x01, 0x43, 0x00}, 3, 7,
       {{"B", false}, {"C", false}}},
      // 01 41 01 42 (two fields) beats 04 41 42 43 44 (one field spanning more).
      {"more fields beat a wider span", {0x04, 0x01, 0x41, 0x01, 0x42}, 1, 5, {{"A", false}, {"B", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = find_text_run(c.payload);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->start, c.start);
    EXPECT_EQ(run->end, c.end);
    ASSERT_EQ(run->fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(run->fields[i].text, c.fields[i].first);
      EXPECT_EQ(run->fields[i].truncated, c.fields[i].second);
    }
    // The hand-written expectation and the plain scan must agree too, which guards the reference
    // against mistakes of its own.
    expect_same(run, reference::find(c.payload), c.payload);
  }
}

TEST(FindTextRun, ClassRuleBreachesDiscardTheRun) {
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"separator last", {0x02, 0xA4, 0xA2, 0x2A, 0x6B}},
      {"ASCII after the separator", {0x02, 0x2A, 0x6B, 0x41}},
      {"English row without a separator", {0x01, 0xA9, 0xC1}},
      {"English before the separator", {0x03, 0xA9, 0xC1, 0x2A, 0x6B, 0xA9, 0xC1}},
      {"two separators", {0x04, 0x2A, 0x6B, 0xA9, 0xC1, 0x2A, 0x6B, 0xA9, 0xC1}},
      {"NEC row 13", {0x01, 0xAD, 0xA1}},
      {"IBM row 0x79", {0x01, 0xF9, 0xA1}},
      {"0xA9 with a low second byte", {0x01, 0xA9, 0x41}},
      {"truncated field ending on the separator", {0x05, 0xA4, 0xA2, 0x2A, 0x6B}},
      {"only zeros", {0x00, 0x00}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload's only non-zero starts fail or hold a lone valid tail; compare against the plain scan and
    // check that no run covers the offending field from its start.
    const auto run = find_text_run(c.payload);
    expect_same(run, reference::find(c.payload), c.payload);
    if (run) {
      // A later start may still succeed. For the payload 02 A4 A2 2A 6B the scan finds a run at
      // offset 3, where 2A is taken as a count and 6B as the letter k.
      EXPECT_NE(run->start, 0u);
    }
  }
}

TEST(FindTextRun, EqualSpansKeepTheEarlierRun) {
  // 01 42 at 3 ends at the trailing zero (span 2); 42 at 4 is a truncated empty field to the end (span 2).
  const Bytes p = {0x02, 0x41, 0xFF, 0x01, 0x42, 0x00};
  const auto run = find_text_run(p);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->start, 3u);
  EXPECT_EQ(run->end, 5u);
  EXPECT_EQ(run->fields.at(0).text, "B");
  EXPECT_FALSE(run->fields.at(0).truncated);
}

TEST(FindTextRun, AgreesWithPlainScanOnRandomPayloads) {
  // Bytes chosen so that valid fields, separators, English rows and failures all occur often.
  const std::uint8_t alphabet[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0xA4, 0xA2, 0xB0, 0x2A, 0x6B, 0xA9,
                                   0xC1, 0xAA, 0xE0, 0x41, 0x8E, 0xB1, 0xFF, 0xAD, 0x0D, 0x80, 0xF9};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes p(rng() % 40);
    for (auto& b : p) b = alphabet[rng() % std::size(alphabet)];
    // About a quarter of the payloads get up to three extra zeros, so that runs ending before a
    // zero tail come up often.
    if (rng() % 4 == 0) {
      for (int z = rng() % 4; z > 0; --z) p.push_back(0);
    }
    expect_same(find_text_run(p), reference::find(p), p);
    // HasFailure also sees the non-fatal EXPECT failures, so the test stops at the first payload
    // that differs.
    if (HasFailure()) return;
  }
}

TEST(FindTextRun, LongHostilePayload) {
  // Every offset starts a long valid field (count 0xB0, characters 0xB0 0xB0): the plain scan would decode
  // about 176 characters per offset; the answer is the chain of fields from offset 0.
  Bytes p(65536, 0xB0);
  // The offset matters for the result: starting at 2 also gives 186 fields, and the wider span
  // decides for offset 0.
  const auto run = find_text_run(p);
  ASSERT_TRUE(run);
  // 353 bytes per field; 185 complete fields and a truncated last one.
  EXPECT_EQ(run->fields.size(), 65536 / 353 + 1);
  EXPECT_TRUE(run->fields.back().truncated);
  EXPECT_EQ(run->end, p.size());
  // The plain scan decodes the chain anew from each offset, so its work grows with the square of
  // the length; it gets just the first 2000 bytes.
  Bytes q(p.begin(), p.begin() + 2000);
  expect_same(find_text_run(q), reference::find(q), q);
}

TEST(SplitTextFields, JapaneseEnglishAndJoinedText) {
  // The literals are split after \x1F because A and B are hex digits and would otherwise be taken
  // into the escape.
  const std::vector<TextField> fields = {
      {"あ\x1F" "A", false}, {"", false}, {"い", true}, {"\x1F" "B", false}};
  const auto s = split_text_fields(fields);
  ASSERT_EQ(s.fields.size(), 4u);
  EXPECT_EQ(s.fields[0].japanese, "あ");
  EXPECT_EQ(s.fields[0].english, "A");
  EXPECT_EQ(s.fields[1].japanese, "");
  EXPECT_EQ(s.fields[1].english, std::nullopt);
  EXPECT_TRUE(s.fields[2].truncated);
  EXPECT_EQ(s.fields[3].japanese, "");
  EXPECT_EQ(s.fields[3].english, "B");
  // Empty Japanese parts are left out of the joined text, so no doubled or leading slash appears.
  EXPECT_EQ(s.text, "あ / い");
  EXPECT_EQ(split_text_fields({}).text, "");
}

// The stamp is read from the five bytes directly before the run, as decimal digits for year,
// month, day, hour and minute. In 7F 24 02 29 12 05 the 7F is skipped for the stamp but stays in
// leading_hex. An impossible date or a hex digit gives no stamp, yet header and text remain.
TEST(DecodeStampText, HeaderStampAndText) {
  const struct {
    const char* name;
    Bytes payload;
    std::string leading_hex;
    std::optional<std::string> stamp;
    std::string text;
  } cases[] = {
      {"run at offset 0", {0x01, 0xA4, 0xA2}, "", std::nullopt, "あ"},
      {"stamp before the run", {0x7F, 0x24, 0x02, 0x29, 0x12, 0x05, 0x01, 0xA4, 0xA2}, "7f2402291205",
       "2024-02-29T12:05:00", "あ"},
      {"not a leap year", {0x23, 0x02, 0x29, 0x12, 0x05, 0x01, 0xA4, 0xA2}, "2302291205", std::nullopt, "あ"},
      {"hex nibble", {0x24, 0x01, 0x1A, 0x12, 0x05, 0x01, 0xA4, 0xA2}, "24011a1205", std::nullopt, "あ"},
      {"fewer than five bytes in front", {0xFF, 0xFF, 0x01, 0xA4, 0xA2}, "ffff", std::nullopt, "あ"},
      {"empty Japanese parts", {0x24, 0x12, 0x31, 0x23, 0x59, 0x02, 0x2A, 0x6B, 0xA9, 0xC1}, "2412312359",
       "2024-12-31T23:59:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_stamp_text(c.payload);
    ASSERT_TRUE(d.header);
    EXPECT_EQ(d.header->leading_hex, c.leading_hex);
    EXPECT_EQ(d.header->stamp, c.stamp);
    EXPECT_EQ(d.text, c.text);
  }
}

// Absent values are written as null and their keys stay, so a reader can count on the same keys in
// each object.
TEST(DecodeStampText, JsonValues) {
  const auto d = decode_stamp_text(Bytes{0x03, 0xA4, 0xA2, 0x2A, 0x6B, 0xA9, 0xC1});
  EXPECT_EQ(json::write_compact(header_json(d.header)), R"({"leading_hex":"","stamp":null})");
  EXPECT_EQ(json::write_compact(fields_json(d.fields)), R"([{"english":"A","japanese":"あ","truncated":false}])");
  const auto t = decode_stamp_text(Bytes{0x03, 0xA4, 0xA2, 0xA4, 0xA4});
  EXPECT_EQ(json::write_compact(fields_json(t.fields)), R"([{"english":null,"japanese":"あい","truncated":true}])");
  EXPECT_EQ(t.text, "あい");
  EXPECT_EQ(json::write_compact(header_json(std::nullopt)), "null");
}

TEST(DecodeStampText, NoRun) {
  // The last non-zero byte always starts a (truncated) field, so only zero bytes hold no run.
  const auto d = decode_stamp_text(Bytes{0x00, 0x00, 0x00});
  EXPECT_FALSE(d.header);
  EXPECT_TRUE(d.fields.empty());
  EXPECT_FALSE(d.text);
}

}  // namespace
}  // namespace orvek::datalink
