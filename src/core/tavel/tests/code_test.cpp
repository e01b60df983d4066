/*
 * Pins down the parity-check matrix of the code word, the syndrome computed from it and the one-
 * and two-bit repair built on both. Matrix tests compare packed rows with row texts, stated
 * positions and the output of a generator script. Column sums then give the keys of the single and
 * pair maps, and the decoding tests flip bits in known code words to see which map entry answers.
 * Several positions share a syndrome, so a successful repair may yield a code word other than the
 * one sent.
 */
#include "base/build_paths.h"
#include "core/tavel/codes/code.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;

// Position 0 is the top bit of the first 64-bit word. Position 335 falls in word 5 with remainder
// 15, hence a shift of 48.
bool row_bit(const PackedWord& w, std::size_t i) { return (w[i / 64] >> (63 - i % 64)) & 1U; }

// Scans downward from position 335, so the first hit is the highest set position; a row without
// set bits gives -1.
int last_bit(const PackedWord& w) {
  for (int i = 335; i >= 0; --i) {
    if (row_bit(w, static_cast<std::size_t>(i))) return i;
  }
  return -1;
}

std::set<int> row_positions(const PackedWord& w) {
  std::set<int> s;
  for (int i = 0; i < 336; ++i) {
    if (row_bit(w, static_cast<std::size_t>(i))) s.insert(i);
  }
  return s;
}

// A non-zero code word built from the matrix itself: the columns of 1, 90 and 97 sum to zero.
Bits code_word_1_90_97() {
  Bits b(336, 0);
  b[1] = b[90] = b[97] = 1;
  return b;
}

TEST(CodeWordMatrix, RowTextsPackMostSignificantBitFirst) {
  // Row 133 as the air interface fixes it; its set positions are known independently of the packing.
  const auto w = code_word_row_from_text(
      "37fa4eb246100000000000eed276bd800000000000000000000000000000027800000000014000000000");
  // Each hex digit covers four positions, highest bit first: the leading 3 (0011) sets positions 2
  // and 3, and the 7 after it (0111) sets 5, 6 and 7.
  const std::set<int> expected{2,   3,   5,   6,   7,   8,   9,   10,  11,  12,  14,  17,  20,  21,  22,  24,  26,
                               27,  30,  33,  37,  38,  43,  88,  89,  90,  92,  93,  94,  96,  97,  99,  102, 105,
                               106, 107, 109, 110, 112, 114, 115, 116, 117, 119, 120, 246, 249, 250, 251, 252, 295,
                               297};
  EXPECT_EQ(row_positions(w), expected);
  EXPECT_EQ(w, code_word_patterns()[133]);
}

TEST(CodeWordMatrix, KeepsTheFixedRows) {
  const std::pair<std::size_t, const char*> fixed[] = {
      {0, "b36a921ec33400000000033970c9e8400000000000000000000000000000000000000000000000000000"},
      {1, "24e46d3df93c0000000002e4c885ada00000000000000000000000000000000000000000000000000000"},
      {132, "37f8e5c668640000000000eed276bd800000000000000000000000000000088400000000000000000000"},
      {133, "37fa4eb246100000000000eed276bd800000000000000000000000000000027800000000014000000000"},
  };
  for (const auto& [j, text] : fixed) EXPECT_EQ(code_word_patterns()[j], code_word_row_from_text(text)) << j;
}

TEST(CodeWordMatrix, ForeignCharactersAndShortTextsCountAsZero) {
  // Foreign characters still take up their four positions. The 8 sets position 0, z and G fill 4
  // to 11 with zeros, and the 1 sets position 15.
  const auto w = code_word_row_from_text("8zG1");
  EXPECT_EQ(row_positions(w), (std::set<int>{0, 15}));
  EXPECT_EQ(row_positions(code_word_row_from_text("")), std::set<int>{});
}

TEST(CodeWordMatrix, HasTheStatedShape) {
  const auto& rows = code_word_patterns();
  // The last set bit moves one position per row, from 121 in row 0 to 253 in row 132; row 133
  // breaks the pattern and ends at 297.
  for (std::size_t j = 0; j < 133; ++j) EXPECT_EQ(last_bit(rows[j]), static_cast<int>(121 + j)) << "row " << j;
  EXPECT_EQ(last_bit(rows[133]), 297);
  for (int j = 8; j <= 132; ++j) {
    const auto s = row_positions(rows[static_cast<std::size_t>(j)]);
    std::set<int> window;
    // Within the ten positions ending at its last bit, a row may have just three set. For row 8
    // the window is 120 to 129 and the set positions are 120, 124 and 129.
    for (int p = 112 + j; p <= 121 + j; ++p) {
      if (s.contains(p)) window.insert(p);
    }
    EXPECT_EQ(window, (std::set<int>{112 + j, 116 + j, 121 + j})) << "row " << j;
  }
  for (std::size_t j = 0; j < 133; ++j) EXPECT_LE(last_bit(rows[j]), 253);
  // Distinct last bits make the rows independent: rank 134.
}

TEST(CodeWordMatrix, CoversExactlyTheStatedPositions) {
  std::vector<std::uint16_t> expected;
  // The two ranges give 46 and 168 positions; with 295 and 297 that makes 216 covered ones. The
  // comparison is of vectors, so ascending order is checked too.
  for (std::uint16_t p = 0; p <= 45; ++p) expected.push_back(p);
  for (std::uint16_t p = 86; p <= 253; ++p) expected.push_back(p);
  expected.push_back(295);
  expected.push_back(297);
  EXPECT_EQ(code_word_positions(), expected);
  const auto& cols = code_word_columns();
  EXPECT_EQ(cols[295], cols[297]);
  EXPECT_EQ(cols[295], (Syndrome{0, 0, std::uint64_t{1} << (63 - 133 % 64)}));  // row 133 only
  // The 134 checks fill two words and the top six bits of the third. The other 58 bits must stay
  // zero, because syndromes are compared and looked up as whole words.
  for (const auto& c : cols) EXPECT_EQ(c[2] & ((std::uint64_t{1} << 58) - 1), 0U);
}

TEST(CodeWordMatrix, SingleMapKeepsTheLowerOfTwoEqualColumns) {
  const auto& t = code_word_table();
  // There are 216 covered columns but 215 entries, since 295 and 297 share one syndrome and the
  // lower position keeps it.
  EXPECT_EQ(t.single.size(), 215U);
  EXPECT_EQ(t.single.at(code_word_columns()[297]), (PositionPair{295, no_position}));
  for (const auto& [s, pp] : t.single) EXPECT_EQ(pp.second, no_position);
}

TEST(CodeWordMatrix, PairMapHoldsOnlyFirstPairsNotSingles) {
  const auto& t = code_word_table();
  const auto& cols = code_word_columns();
  // Of the 23220 pairs of covered positions, 309 sum to zero, to a single column or to an earlier pair.
  EXPECT_EQ(t.pair.size(), 22911U);
  // Each key must be the XOR of its two columns. It must also be missing from the single map, so
  // that a syndrome one flip can explain has no competing pair entry.
  for (const auto& [s, pp] : t.pair) {
    ASSERT_LT(pp.first, pp.second);
    EXPECT_FALSE(t.single.contains(s));
    const auto& a = cols[pp.first];
    const auto& b = cols[pp.second];
    EXPECT_EQ(s, (Syndrome{a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2]}));
  }
  // (p, 297) has the same syndrome as (p, 295), which comes first.
  const auto& c0 = cols[0];
  const auto& c297 = cols[297];
  EXPECT_EQ(t.pair.at(Syndrome{c0[0] ^ c297[0], c0[1] ^ c297[1], c0[2] ^ c297[2]}), (PositionPair{0, 295}));
}

TEST(CodeWordSyndrome, MatchesRowParitiesAndUsesOnlyBitZero) {
  std::mt19937 rng(7);
  const auto& rows = code_word_patterns();
  Bits v(336);
  for (int trial = 0; trial < 20; ++trial) {
    // Whole random bytes are used on purpose: the upper seven bits of an entry must not affect the
    // syndrome. The expected value is worked out row by row from bit zero alone.
    for (auto& b : v) b = static_cast<std::uint8_t>(rng() & 0xFF);
    Syndrome want{};
    for (std::size_t j = 0; j < 134; ++j) {
      unsigned parity = 0;
      for (std::size_t i = 0; i < 336; ++i) parity ^= (v[i] & 1U) & static_cast<unsigned>(row_bit(rows[j], i));
      want[j / 64] |= static_cast<std::uint64_t>(parity) << (63 - j % 64);
    }
    EXPECT_EQ(code_word_syndrome(v), want);
  }
}

TEST(CodeWordSyndrome, ReadsOnlyTheFirst336Bits) {
  Bits b(400, 1);
  Bits c(b.begin(), b.begin() + 336);
  EXPECT_EQ(code_word_syndrome(b), code_word_syndrome(c));
  // The all-zero word passes at 336 bits, so the refusal at 335 comes from the length and not from
  // a failed check.
  EXPECT_FALSE(is_code_word(Bits(335, 0)));
  EXPECT_TRUE(is_code_word(Bits(336, 0)));
}

// A result without a value means the decoder gave up. An empty list means the word already passed,
// and otherwise the list names the positions it flipped.
struct FlipCase {
  std::string name;
  std::vector<int> flips;        // applied to a code word
  std::optional<std::vector<std::uint64_t>> result;
};

// GoogleTest finds this overload through the namespace of the argument and prints the case name in
// place of a raw byte dump.
void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class DecodeCodeWord : public ::testing::TestWithParam<FlipCase> {};

TEST_P(DecodeCodeWord, CorrectsAsTheMapsSay) {
  const auto& c = GetParam();
  const Bits sent = code_word_1_90_97();
  Bits got = sent;
  for (int p : c.flips) got[static_cast<std::size_t>(p)] ^= 1;
  const Bits received = got;
  const auto r = decode_code_word(got);
  EXPECT_EQ(r, c.result);
  // A failed decode must leave the received bits exactly as they were.
  if (!r) {
    EXPECT_EQ(got, received);
    return;
  }
  // The expectation starts from the received bits, not the sent ones, because the repair may land
  // on another code word. Flipping 1 and 90 leaves only 97 set; the decoder then clears 97 and
  // arrives at the all-zero word.
  Bits expect = received;
  for (auto p : *r) expect[p] ^= 1;
  EXPECT_EQ(got, expect);
  EXPECT_TRUE(is_code_word(got));
}

using V = std::vector<std::uint64_t>;
// Flips at 295 and 297 cancel because their columns are equal, and positions such as 60 or 254
// have no row over them. Both cases therefore give an empty list although the word differs from
// the sent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeCodeWord,
    ::testing::Values(FlipCase{"clean", {}, V{}}, FlipCase{"bit0", {0}, V{0}}, FlipCase{"bit253", {253}, V{253}},
                      FlipCase{"bit297_fixed_at_295", {297}, V{295}}, FlipCase{"bits295_297_cancel", {295, 297}, V{}},
                      FlipCase{"pair_1_90_is_single_97", {1, 90}, V{97}},
                      FlipCase{"pair_1_97_is_single_90", {1, 97}, V{90}},
                      FlipCase{"pair_90_97_is_single_1", {90, 97}, V{1}}, FlipCase{"pair_0_253", {0, 253}, V{0, 253}},
                      FlipCase{"pair_5_295", {5, 295}, V{5, 295}},
                      FlipCase{"pair_5_297_fixed_at_295", {5, 297}, V{5, 295}},
                      FlipCase{"uncovered_60", {60}, V{}}, FlipCase{"uncovered_254_294_335", {254, 294, 335}, V{}}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeCodeWord, AllZeroSlotIsACodeWord) {
  Bits b(336, 0);
  EXPECT_EQ(decode_code_word(b), V{});
}

TEST(DecodeCodeWord, TooFewBitsGiveNone) {
  Bits b(335, 0);
  // A single wrong bit at position 0 would be repaired at full length, so finding it still set
  // shows that a short input is not touched.
  b[0] = 1;
  EXPECT_EQ(decode_code_word(b), std::nullopt);
  EXPECT_EQ(b[0], 1);
}

TEST(DecodeCodeWord, EveryCoveredSingleFlipIsRepaired) {
  for (auto p : code_word_positions()) {
    Bits b(336, 0);
    b[p] = 1;
    const auto r = decode_code_word(b);
    ASSERT_TRUE(r) << p;
    // A flip at 297 is answered with 295, which leaves both bits set: a valid code word, but not
    // the all-zero one it began as.
    EXPECT_EQ(*r, V{p == 297 ? 295U : p}) << p;
  }
}

// The committed rows are the generator script's output, so the table can always be rebuilt from it.
TEST(CodeWordMatrix, MatchesItsGeneratorScript) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + build_paths::source_dir + "/scripts/tavel_code_rows.py --print";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<PackedWord> rows;
  // A row of 84 digits with its newline and terminator fits this buffer, so each read yields one
  // whole row. A line too long for it would be split and counted as two rows.
  char line[128];
  while (std::fgets(line, sizeof line, p)) rows.push_back(code_word_row_from_text(line));
  // The pipe is read to its end before closing, so the script cannot block on a full pipe; a
  // non-zero exit status fails the test before any row is compared.
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(rows.size(), code_word_checks);
  for (std::size_t j = 0; j < code_word_checks; ++j) EXPECT_EQ(rows[j], code_word_patterns()[j]) << "row " << j;
}

// The script derives the rows from generated slots and states every fact of the matrix with its expected value;
// it fails when one does not hold or when the committed table is not what it derives.
TEST(CodeWordMatrix, ItsGeneratorScriptConfirmsEveryFact) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + build_paths::source_dir + "/scripts/tavel_code_rows.py --check";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // Longer lines arrive in pieces and are joined again in the collected text, which doubles as the
  // failure message.
  char line[256];
  while (std::fgets(line, sizeof line, p)) out += line;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out.find("NO "), std::string::npos) << out;
  EXPECT_NE(out.find("dual dimension: 135"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvek::tavel
