#include "core/tavel/datalink/codes/symbol_variant.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvek::datalink {
namespace {

using Bits = std::vector<std::uint8_t>;

// The four bit pairs in symbol order 0, 1, 2, 3 (Gray: 00, 01, 11, 10).
const Bits kAllSymbols{0, 0, 0, 1, 1, 1, 1, 0};

Bits symbols(std::initializer_list<int> values) {
  static const Bits pair_of[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  Bits out;
  for (int v : values) out.insert(out.end(), pair_of[v].begin(), pair_of[v].end());
  return out;
}

TEST(ApplySymbolVariant, TransformsEachSymbol) {
  struct Case {
    const char* variant;
    std::initializer_list<int> image;  // of symbols 0, 1, 2, 3
  };
  for (const Case& c : {Case{"id", {0, 1, 2, 3}}, Case{"inv2", {2, 1, 0, 3}}, Case{"rot1", {1, 2, 3, 0}},
                        Case{"rot3", {3, 0, 1, 2}}, Case{"rot2", {2, 3, 0, 1}}, Case{"inv0", {0, 3, 2, 1}},
                        Case{"inv1", {1, 0, 3, 2}}, Case{"inv3", {3, 2, 1, 0}}, Case{"bogus", {0, 1, 2, 3}},
                        Case{"", {0, 1, 2, 3}}}) {
    EXPECT_EQ(apply_symbol_variant(kAllSymbols, c.variant), symbols(c.image)) << c.variant;
  }
}

TEST(ApplySymbolVariant, LowestBitOnlyAndOddTail) {
  const Bits in{2, 3, 1, 0, 7};  // reads as symbols 1 (01), 3 (10) and a trailing 7
  EXPECT_EQ(apply_symbol_variant(in, "rot1"), (Bits{1, 1, 0, 0, 7}));
  EXPECT_EQ(apply_symbol_variant(in, "id"), (Bits{0, 1, 1, 0, 7}));
  EXPECT_TRUE(apply_symbol_variant({}, "rot2").empty());
  EXPECT_EQ(apply_symbol_variant(Bits{5}, "rot2"), Bits{5});
}

TEST(ApplySymbolVariant, RotationsCompose) {
  std::mt19937 rng(8);
  Bits in(336);
  for (auto& b : in) b = static_cast<std::uint8_t>(rng() & 1);
  EXPECT_EQ(apply_symbol_variant(apply_symbol_variant(in, "rot1"), "rot3"), in);
  EXPECT_EQ(apply_symbol_variant(apply_symbol_variant(in, "rot1"), "rot1"), apply_symbol_variant(in, "rot2"));
  for (const char* mirror : {"inv0", "inv1", "inv2", "inv3", "rot2"}) {
    EXPECT_EQ(apply_symbol_variant(apply_symbol_variant(in, mirror), mirror), in) << mirror;
  }
}

TEST(AssembleWordBytes, GathersTheStraddlingBits) {
  Bits first(336, 0), second(336, 0);
  // Word bit i: first[254 + i] for i < 82, second[i - 82] after.
  first[254] = 1;        // byte 0 bit 0
  first[335] = 1;        // bit 81: byte 10 bit 1
  second[0] = 1;         // bit 82: byte 10 bit 2
  second[141] = 1;       // bit 223: byte 27 bit 7
  second[142] = 1;       // outside the word
  first[253] = 1;        // outside the word
  const auto w = assemble_word_bytes(first, second);
  std::array<std::uint8_t, 28> expected{};
  expected[0] = 0x01 ^ 0xA2;
  expected[10] = 0x06;
  expected[27] = 0x80;
  EXPECT_EQ(w, expected);

  // Only the lowest bit counts; missing bits read as 0.
  Bits noisy_first(336, 2), noisy_second(336, 2);
  std::array<std::uint8_t, 28> zeros{};
  zeros[0] = 0xA2;
  EXPECT_EQ(assemble_word_bytes(noisy_first, noisy_second), zeros);
  EXPECT_EQ(assemble_word_bytes({}, {}), zeros);
  const Bits short_first(255, 1);  // only word bit 0 present
  auto partial = zeros;
  partial[0] ^= 0x01;
  EXPECT_EQ(assemble_word_bytes(short_first, {}), partial);
}

}  // namespace
}  // namespace orvek::datalink
