/*
 * Tests a 14-byte code word against a slow second implementation that shares no tables with the
 * code under test. Bytes 0 to 3 are payload, 4 and 5 the identifier, 6 and 7 a CRC, and 8 to 13
 * Reed-Solomon check bytes over a 256-element field. The ref_ functions rebuild the field
 * arithmetic, an equation solver and an exhaustive decoder, though ref_decode still relies on
 * outer_word_valid, which has tests of its own. Decoder tests encode a word, damage chosen bytes,
 * place it in a slot with slot_with and compare the outcome with the original word or with
 * ref_decode.
 */
#include "core/tavel/datalink/codes/outer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- plain reference, independent of the tables ---------------------------------------------------------

std::uint8_t ref_mul(std::uint8_t a, std::uint8_t b) {
  // Carry-less product, then reduction by 0x171.
  unsigned p = 0;
  for (int i = 0; i < 8; ++i)
    if (b >> i & 1) p ^= static_cast<unsigned>(a) << i;
  // Bits are cleared from the top down, because each XOR can set lower bits that a later step must
  // still clear. For 2 times 0x80 the product is 0x100, and one XOR with 0x171 leaves 0x71.
  for (int i = 15; i >= 8; --i)
    if (p >> i & 1) p ^= 0x171u << (i - 8);
  return static_cast<std::uint8_t>(p);
}

// An exponent of 0 gives 1, which makes the first check equation a plain XOR of all fourteen
// bytes.
std::uint8_t ref_pow(std::uint8_t a, unsigned e) {
  std::uint8_t r = 1;
  while (e--) r = ref_mul(r, a);
  return r;
}

// Tries every candidate. Zero has no inverse, so the loop finds nothing and 0 is returned;
// ref_solve calls this with non-zero pivots only.
std::uint8_t ref_inv(std::uint8_t a) {
  for (unsigned b = 1; b < 256; ++b)
    if (ref_mul(a, static_cast<std::uint8_t>(b)) == 1) return static_cast<std::uint8_t>(b);
  return 0;
}

// Solves the check equations for positions E by plain Gaussian elimination on the full system.
bool ref_solve(const OuterWord& w, const std::vector<int>& E, OuterWord& out) {
  // Each of the six rows is one check equation, with a column for each unknown byte and the known
  // part in the last column. In this field adding and subtracting are both XOR, so known terms
  // change sides without a sign. The values that w holds at the positions in E are never read.
  const std::size_t s = E.size();
  std::vector<std::vector<std::uint8_t>> m(6, std::vector<std::uint8_t>(s + 1));
  for (unsigned r = 0; r < 6; ++r) {
    std::uint8_t rhs = 0;
    for (int i = 0; i < 14; ++i)
      if (std::find(E.begin(), E.end(), i) == E.end()) rhs ^= ref_mul(ref_pow(2, r * i), w[i]);
    for (std::size_t k = 0; k < s; ++k) m[r][k] = ref_pow(2, r * E[k]);
    m[r][s] = rhs;
  }
  std::size_t row = 0;
  std::vector<std::size_t> where(s);
  for (std::size_t k = 0; k < s; ++k) {
    // The search starts at the current row because the rows above are already pivots of earlier
    // columns.
    std::size_t p = row;
    while (p < 6 && m[p][k] == 0) ++p;
    if (p == 6) return false;
    std::swap(m[p], m[row]);
    const std::uint8_t iv = ref_inv(m[row][k]);
    for (auto& v : m[row]) v = ref_mul(v, iv);
    // Clearing the column above the pivot as well as below means no back substitution is needed:
    // each solution can be read straight from the last column.
    for (std::size_t r = 0; r < 6; ++r)
      if (r != row && m[r][k] != 0) {
        const std::uint8_t f = m[r][k];
        for (std::size_t c = 0; c <= s; ++c) m[r][c] ^= ref_mul(f, m[row][c]);
      }
    where[k] = row++;
  }
  // The rows left over have zero coefficients, so a non-zero right side means that no values at
  // these positions satisfy all six equations. With six unknowns no row is left, and this test
  // can't reject anything.
  for (std::size_t r = row; r < 6; ++r)
    if (m[r][s] != 0) return false;
  out = w;
  for (std::size_t k = 0; k < s; ++k) out[E[k]] = m[where[k]][s];
  return true;
}

// Continuing from i + 1 keeps each set in the order of from and produces no set twice. For k equal
// to 0 the result is one empty set, which ref_decode needs when the known wrong bytes already fill
// the size.
void ref_subsets(const std::vector<int>& from, std::size_t k, std::size_t start, std::vector<int>& cur,
                 std::vector<std::vector<int>>& out) {
  if (cur.size() == k) {
    out.push_back(cur);
    return;
  }
  for (std::size_t i = start; i < from.size(); ++i) {
    cur.push_back(from[i]);
    ref_subsets(from, k, i + 1, cur, out);
    cur.pop_back();
  }
}

// The decoder as a plain search: every position set of each size, solved from scratch.
std::optional<OuterResult> ref_decode(const OuterWord& w, std::uint16_t id) {
  const std::uint8_t hi = id >> 8, lo = id & 0xFF;
  if (outer_word_valid(w, id)) return OuterResult{w, 0};
  std::vector<int> known, open;
  // An identifier byte that differs from the expected one is certainly wrong, so its position
  // belongs to every set tried. That leaves fewer positions to choose from the open ones.
  if (w[4] != hi) known.push_back(4);
  if (w[5] != lo) known.push_back(5);
  for (int i = 0; i < 14; ++i)
    if (std::find(known.begin(), known.end(), i) == known.end()) open.push_back(i);
  // Sizes grow, so the answer with the fewest changed bytes wins. Size 0 was settled by the
  // validity test above. Five is the limit, as it leaves one of the six equations over as a check;
  // with no known position, sizes 1 to 5 make 14 + 91 + 364 + 1001 + 2002 = 3472 sets.
  for (std::size_t s = std::max<std::size_t>(known.size(), 1); s <= 5; ++s) {
    std::vector<std::vector<int>> subsets;
    std::vector<int> cur;
    ref_subsets(open, s - known.size(), 0, cur, subsets);
    std::vector<OuterWord> found;
    for (auto c : subsets) {
      c.insert(c.end(), known.begin(), known.end());
      std::sort(c.begin(), c.end());
      OuterWord cand;
      // A solution satisfies the check equations only; the identifier and the CRC must match too
      // before it counts.
      if (!ref_solve(w, c, cand) || !outer_word_valid(cand, id)) continue;
      if (std::find(found.begin(), found.end(), cand) == found.end()) found.push_back(cand);
    }
    // One word at this size is the answer. Several are a tie that a larger size can't settle, so
    // the search ends without a result.
    if (found.size() == 1) return OuterResult{found[0], static_cast<unsigned>(s)};
    if (found.size() > 1) return std::nullopt;
  }
  return std::nullopt;
}

// --- fixtures --------------------------------------------------------------------------------------------

// Slot bits carrying w in bits 142..253 MSB-first, the rest filled with a pattern.
Bytes slot_with(const OuterWord& w, std::size_t n = 336) {
  Bytes bits(n);
  for (std::size_t i = 0; i < n; ++i) bits[i] = static_cast<std::uint8_t>((i * 7 + 3) % 5 == 0);
  // Written after the pattern, so the word replaces the filler in its range. With a small n only
  // the bits that fit are stored, which is how the tests make truncated slots.
  store_outer_word(bits, w);
  return bits;
}

OuterWord encode(std::array<std::uint8_t, 4> p, std::uint16_t id) { return outer_encode(p, id); }

// --- tables ----------------------------------------------------------------------------------------------

TEST(OuterTables, MultiplicationAndInverseMatchThePlainField) {
  const OuterTables& t = outer_tables();
  for (unsigned a = 0; a < 256; ++a) {
    // ASSERT stops at the first wrong product, where EXPECT could print up to 65536 failures.
    for (unsigned b = 0; b < 256; ++b)
      ASSERT_EQ(t.mul[a][b], ref_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b))) << a << "*" << b;
    if (a != 0) {
      EXPECT_EQ(t.mul[a][t.inv[a]], 1) << a;
    }
  }
  EXPECT_EQ(t.inv[0], 0);
  EXPECT_EQ(ref_pow(2, 8), 0x71);  // alpha^8 in this field
}

TEST(OuterTables, CheckMatrixIsPowersOfAlpha) {
  const OuterTables& t = outer_tables();
  for (unsigned r = 0; r < 6; ++r)
    for (unsigned i = 0; i < 14; ++i) EXPECT_EQ(t.H[r][i], ref_pow(2, r * i)) << r << "," << i;
}

TEST(OuterTables, ParityMatrixHasTheDerivedValues) {
  // P gives the check bytes from the first eight bytes, row by row. For the all-zero payload and
  // identifier only the CRC bytes 0x70 and 0x08 count: 0xD7 times 0x70 is 0xDE, 0x6F times 0x08 is
  // 0xEB, and their XOR is 0x35, which is byte 8 of the first known vector.
  const std::uint8_t expected[6][8] = {
      {0xDD, 0xA9, 0xA7, 0x3E, 0xEF, 0x9E, 0xD7, 0x6F}, {0x57, 0x9A, 0x16, 0xC7, 0x14, 0x4C, 0xC7, 0x01},
      {0x6F, 0xFE, 0x3D, 0x28, 0x28, 0x8A, 0x9B, 0xA8}, {0x65, 0xEA, 0x9C, 0x51, 0x5B, 0xED, 0xF6, 0xB3},
      {0xF1, 0x8F, 0x65, 0x40, 0x80, 0x82, 0xD9, 0x23}, {0x70, 0xA9, 0x74, 0xC1, 0x09, 0x36, 0xA5, 0x57}};
  const OuterTables& t = outer_tables();
  for (unsigned r = 0; r < 6; ++r)
    for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(t.P[r][j], expected[r][j]) << r << "," << j;
}

// Each test runs in its own process under ctest, so these threads race for the first construction.
TEST(OuterTables, ConcurrentFirstCallersShareOneConstruction) {
  std::vector<const OuterTables*> seen(8);
  std::vector<OuterWord> words(8);
  {
    // The threads join when this scope closes, so both vectors are complete before they are read
    // below. Each thread writes only its own elements, and i is captured by value because the loop
    // goes on changing it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        words[i] = outer_encode(std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}, 0xABCD);
        seen[i] = &outer_tables();
      });
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(words[i][13], 0xED);
  }
}

// --- encoder and validity --------------------------------------------------------------------------------

TEST(OuterEncode, KnownVectors) {
  struct Case {
    std::array<std::uint8_t, 4> payload;
    std::uint16_t id;
    OuterWord word;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0x0000, {0, 0, 0, 0, 0, 0, 0x70, 0x08, 0x35, 0xF0, 0x60, 0xBE, 0xF5, 0x96}},
      {{0x12, 0x34, 0x56, 0x78}, 0xABCD,
       {0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0x7F, 0x35, 0x0F, 0x0A, 0xD9, 0x13, 0x06, 0xED}},
  };
  for (const auto& c : cases) {
    const OuterWord w = outer_encode(c.payload, c.id);
    EXPECT_EQ(w, c.word);
    EXPECT_EQ(outer_syndromes(w), (OuterSyndromes{})) << "code word has non-zero syndromes";
    EXPECT_TRUE(outer_word_valid(w, c.id));
  }
  const std::array<std::uint8_t, 6> zeros{};
  // The CRC bytes of the all-zero vector hold this value with the bits of each byte reversed: 0x0E
  // is stored as 0x70 and 0x10 as 0x08.
  EXPECT_EQ(outer_crc(zeros), 0x0E10);
}

TEST(OuterEncode, CrcFieldLeavesTheFixedRemainder) {
  // The 64 bits of w[0..7], each byte LSB first, divided by x^16+x^12+x^5+1 leave 0x0E10.
  std::mt19937 rng(7);
  for (int n = 0; n < 50; ++n) {
    std::array<std::uint8_t, 4> p;
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    const OuterWord w = outer_encode(p, static_cast<std::uint16_t>(rng()));
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 8; ++b) m = m << 1 | ((w[i] >> b) & 1);
    // Long division from the top bit down to bit 16 leaves a 16-bit remainder. For the all-zero
    // payload and identifier the 48 leading bits are zero, so nothing is divided and the CRC field
    // itself remains, 0x0E10.
    for (int top = 63; top >= 16; --top)
      if (m >> top & 1) m ^= std::uint64_t{0x11021} << (top - 16);
    EXPECT_EQ(m, 0x0E10u);
  }
}

TEST(OuterWordValid, RejectsEachKindOfFault) {
  const OuterWord good = encode({0x12, 0x34, 0x56, 0x78}, 0xABCD);
  EXPECT_TRUE(outer_word_valid(good, 0xABCD));
  EXPECT_FALSE(outer_word_valid(good, 0xABCC)) << "wrong identifier";
  OuterWord parity = good;
  // Byte 11 is a check byte, so the identifier and the CRC stay correct and only the syndromes can
  // reject this word.
  parity[11] ^= 0x01;
  EXPECT_FALSE(outer_word_valid(parity, 0xABCD)) << "syndromes";

  // A Reed-Solomon code word whose CRC field does not match: solve the check bytes for a changed CRC byte.
  OuterWord bad_crc = good;
  bad_crc[6] ^= 0x5A;
  OuterWord rs_word;
  // Six equations with the six check bytes as unknowns have a solution whatever the first eight
  // bytes are, so the changed CRC byte gets matching check bytes.
  ASSERT_TRUE(ref_solve(bad_crc, {8, 9, 10, 11, 12, 13}, rs_word));
  EXPECT_EQ(outer_syndromes(rs_word), (OuterSyndromes{}));
  EXPECT_FALSE(outer_word_valid(rs_word, 0xABCD)) << "CRC";
}

// --- subsets ---------------------------------------------------------------------------------------------

TEST(OuterSubsets, LexicographicAndEdgeSizes) {
  const std::uint8_t pos[] = {1, 3, 4, 9};
  using V = std::vector<std::vector<std::uint8_t>>;
  // Size 0 has one subset, the empty one, while a size larger than the list has none. Five
  // positions out of fourteen make 2002 subsets.
  EXPECT_EQ(position_subsets(pos, 2), (V{{1, 3}, {1, 4}, {1, 9}, {3, 4}, {3, 9}, {4, 9}}));
  EXPECT_EQ(position_subsets(pos, 0), (V{{}}));
  EXPECT_EQ(position_subsets(pos, 4), (V{{1, 3, 4, 9}}));
  EXPECT_TRUE(position_subsets(pos, 5).empty());
  EXPECT_TRUE(position_subsets({}, 1).empty());
  std::uint8_t fourteen[14];
  for (int i = 0; i < 14; ++i) fourteen[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(position_subsets(fourteen, 5).size(), 2002u);
}

// --- decoder ---------------------------------------------------------------------------------------------

class OuterDecode : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kId = 0xABCD;
  const OuterWord good = encode({0x12, 0x34, 0x56, 0x78}, kId);
};

TEST_F(OuterDecode, IntactWordAndIdentifierMismatch) {
  const auto r = outer_decode(slot_with(good), kId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->word, good);
  EXPECT_EQ(r->corrected, 0u);
  // The fourteen bytes are a code word, and two different code words differ in at least seven
  // bytes. No word with identifier 0x1234 is therefore within reach of five corrections.
  EXPECT_FALSE(outer_decode(slot_with(good), 0x1234)) << "an intact word of another identifier";
  // This function gets no identifier and corrects nothing: it returns the word as received if that
  // word is valid under the identifier it carries.
  EXPECT_EQ(outer_decode_candidates(slot_with(good)), good);
}

TEST_F(OuterDecode, ShortInputGivesNothing) {
  // The word ends at bit 253, so 253 elements lack its last bit and 254 are just enough.
  for (std::size_t n : {0u, 1u, 142u, 200u, 253u}) {
    EXPECT_FALSE(outer_decode(slot_with(good, n), kId)) << n;
    EXPECT_FALSE(outer_decode_candidates(slot_with(good, n))) << n;
  }
  EXPECT_TRUE(outer_decode(slot_with(good, 254), kId)) << "254 bits is the whole word";
  EXPECT_TRUE(outer_decode_candidates(slot_with(good, 254)));
}

TEST_F(OuterDecode, WordSitsMsbFirstInBits142To253) {
  Bytes bits(336, 0);
  store_outer_word(bits, good);
  EXPECT_EQ(bits[141], 0);
  EXPECT_EQ(bits[142], good[0] >> 7);
  EXPECT_EQ(bits[149], good[0] & 1);
  EXPECT_EQ(bits[253], good[13] & 1);
  EXPECT_EQ(bits[254], 0);
  EXPECT_EQ(outer_word_of(bits), good);
  Bytes short_bits(200, 0);
  store_outer_word(short_bits, good);  // stops at the end
  // Bit 199 is 57 bits into the word, which is the second bit from the top of byte 7.
  EXPECT_EQ(short_bits[199], (good[7] >> 6) & 1);
}

TEST_F(OuterDecode, OnlyTheLowestBitOfEachElementCounts) {
  Bytes bits = slot_with(good);
  // 0xF6 sets six higher bits and leaves bit 0 alone, so the elements are no longer 0 or 1 but
  // carry the same word.
  for (auto& b : bits) b = static_cast<std::uint8_t>(b | 0xF6);
  const auto r = outer_decode(bits, kId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->word, good);
  EXPECT_EQ(r->corrected, 0u);
}

TEST_F(OuterDecode, CorrectsWrongBytesAtTheirCount) {
  struct Case {
    std::vector<int> wrong;
    unsigned corrected;
  };
  // Six check bytes alone guarantee the correction of three unknown errors. The rows with four and
  // five also depend on the CRC and the identifier to rule out other code words. Wrong identifier
  // bytes count as corrected like any others.
  const Case cases[] = {
      {{0}, 1},       {{13}, 1},         {{6}, 1},          {{4}, 1},              {{5}, 1},
      {{4, 5}, 2},    {{0, 9}, 2},       {{2, 4, 11}, 3},   {{1, 3, 7, 12}, 4},    {{4, 5, 0, 8, 13}, 5},
      {{0, 1, 2, 3, 6}, 5}, {{8, 9, 10, 11, 12}, 5},
  };
  for (const auto& c : cases) {
    OuterWord w = good;
    // The mask runs from 0x5B to 0x68 and is never zero, so each listed byte really changes.
    for (int p : c.wrong) w[p] ^= static_cast<std::uint8_t>(0x5B + p);
    const auto r = outer_decode(slot_with(w), kId);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.wrong);
    EXPECT_EQ(r->word, good) << ::testing::PrintToString(c.wrong);
    EXPECT_EQ(r->corrected, c.corrected) << ::testing::PrintToString(c.wrong);
    EXPECT_FALSE(outer_decode_candidates(slot_with(w))) << "not valid as received";
  }
}

TEST_F(OuterDecode, SixWrongBytesAreNotGuessed) {
  OuterWord w = good;
  for (int p : {0, 1, 2, 3, 8, 9}) w[p] ^= 0xA7;
  const auto r = outer_decode(slot_with(w), kId);
  // The original word is six changes away and the search stops at five, so it can't come back. A
  // different valid word could still be nearer, which is why the exact outcome is left to the
  // reference.
  EXPECT_TRUE(!r || r->word != good) << "six errors are beyond the code";
  EXPECT_EQ(r, ref_decode(w, kId));
}

TEST_F(OuterDecode, RsWordWithBadCrcIsRejected) {
  OuterWord w = good;
  w[7] ^= 0x33;
  OuterWord rs_word;
  ASSERT_TRUE(ref_solve(w, {8, 9, 10, 11, 12, 13}, rs_word));
  // The good word differs in byte 7 and in all six check bytes, and any other code word is at
  // least seven bytes away too, so five corrections reach none.
  EXPECT_FALSE(outer_decode(slot_with(rs_word), kId));
}

// Two valid words ten bytes apart; a word halfway between them has no answer, one step closer to either
// gives that one.
TEST_F(OuterDecode, AmbiguousWordGivesNothing) {
  OuterWord a{}, b{};
  std::vector<int> diff;
  // Payload bytes 2 and 3 change, and with them at most two CRC bytes and six check bytes, so ten
  // is the largest possible difference. The loop stops at the first v that reaches it; with fewer
  // differing bytes the middle word would not be five from both.
  for (unsigned v = 1; v < 256 && diff.size() != 10; ++v) {
    a = encode({0x12, 0x34, 0x56, 0x78}, kId);
    b = encode({0x12, 0x34, static_cast<std::uint8_t>(0x56 ^ v), static_cast<std::uint8_t>(0x78 ^ v)}, kId);
    diff.clear();
    for (int i = 0; i < 14; ++i)
      if (a[i] != b[i]) diff.push_back(i);
  }
  ASSERT_EQ(diff.size(), 10u);
  OuterWord mid = a;
  for (int k = 0; k < 5; ++k) mid[diff[k]] = b[diff[k]];
  EXPECT_FALSE(outer_decode(slot_with(mid), kId));

  OuterWord nearer_a = mid;
  // Taking one byte back puts the word four from a and six from b, so a is found at size 4 and b
  // is out of reach.
  nearer_a[diff[0]] = a[diff[0]];
  const auto r = outer_decode(slot_with(nearer_a), kId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->word, a);
  EXPECT_EQ(r->corrected, 4u);
}

TEST_F(OuterDecode, AgreesWithThePlainSearch) {
  std::mt19937 rng(20240229);
  for (int n = 0; n < 60; ++n) {
    std::array<std::uint8_t, 4> p;
    for (auto& v : p) v = static_cast<std::uint8_t>(rng());
    const auto id = static_cast<std::uint16_t>(rng());
    OuterWord w = outer_encode(p, id);
    const int errors = n % 8;  // 0..7 wrong bytes, beyond the code's reach too
    std::vector<int> pos(14);
    for (int i = 0; i < 14; ++i) pos[i] = i;
    std::shuffle(pos.begin(), pos.end(), rng);
    // The shuffled positions are distinct and the mask lies between 1 and 255, so exactly the
    // intended number of bytes is wrong.
    for (int k = 0; k < errors; ++k) w[pos[k]] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    const auto got = outer_decode(slot_with(w), id);
    EXPECT_EQ(got, ref_decode(w, id)) << "case " << n << " with " << errors << " errors";
    // Past five errors the result may be empty or a different valid word, so there only the
    // agreement with the reference is checked.
    if (errors <= 5 && errors > 0) {
      ASSERT_TRUE(got) << n;
      EXPECT_EQ(got->word, outer_encode(p, id));
    }
  }
}

TEST_F(OuterDecode, RandomAndTruncatedInputNeverReadsPastTheEnd) {
  std::mt19937 rng(99);
  for (int n = 0; n < 200; ++n) {
    // Sizes run from 0 to 399, on both sides of the 254 that a whole word needs, and the elements
    // take any byte value.
    Bytes bits(rng() % 400);
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
    const auto id = static_cast<std::uint16_t>(rng());
    const auto r = outer_decode(bits, id);
    if (bits.size() < 254) {
      EXPECT_FALSE(r);
    }
    // Random bits rarely give a word, so a result is not required, but one that does appear must
    // be valid for the identifier asked for.
    if (r) {
      EXPECT_TRUE(outer_word_valid(r->word, id));
    }
    const auto c = outer_decode_candidates(bits);
    if (c) {
      EXPECT_EQ(*c, outer_word_of(bits));
    }
  }
}

}  // namespace
}  // namespace orvek::datalink
