#include "core/tavel/demod/sync_correlation.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "core/tavel/codes/descramble.h"

namespace orvek::tavel {
namespace {

using Symbols = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 8> first_training{2, 3, 3, 0, 1, 3, 1, 2};
constexpr std::array<std::uint8_t, 8> second_training{0, 2, 2, 1, 0, 3, 0, 3};

// A slot with random data symbols and the three sync fields in place.
Symbols slot(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Symbols s(192);
  for (auto& x : s) x = static_cast<std::uint8_t>(rng() & 3U);
  for (std::size_t i = 0; i < 8; ++i) {
    s[15 + i] = first_training[i];
    s[79 + i] = first_training[i];
    s[143 + i] = second_training[i];
  }
  return s;
}

Symbols map(const Symbols& s, auto f) {
  Symbols out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::uint8_t>(f(s[i]) & 3U);
  return out;
}

TEST(CorrelateSync, UndoesRotationAndMirroring) {
  const Symbols clean = slot(1);
  const auto want = symbols_to_bits(clean);
  const std::vector<std::pair<const char*, Symbols>> cases{
      {"as sent", clean},
      {"rotated by 2", map(clean, [](unsigned x) { return x + 2; })},
      {"rotated by 1", map(clean, [](unsigned x) { return x + 1; })},
      {"mirrored", map(clean, [](unsigned x) { return 3 - x; })},
      {"mirrored and rotated", map(clean, [](unsigned x) { return 3 - x + 1; })},
  };
  for (const auto& [name, symbols] : cases) {
    const auto r = correlate_sync(symbols);
    EXPECT_EQ(r.score, 24U) << name;
    EXPECT_EQ(r.bits, want) << name;
    EXPECT_EQ(r.subframes, (std::array<std::uint8_t, 3>{0, 0, 1})) << name;
  }
}

TEST(CorrelateSync, AllZeroSymbolsScoreEightByDirectRotationThree) {
  const auto r = correlate_sync(Symbols(192, 0));
  EXPECT_EQ(r.score, 8U);
  // Rotation 3 turns every 0 into 3 (bits 1,0); mirrored rotation 0 would give the same symbols, so the bits
  // cannot tell the two apart, but the tie must still keep the direct transform's count.
  EXPECT_EQ(r.bits, symbols_to_bits(Symbols(192, 3)));
}

TEST(CorrelateSync, TiesKeepTheDirectTransform) {
  // All 24 sync symbols are written so that direct rotation 1 (x + 1) and mirrored rotation 3 (6 - x) both
  // recover them: x + 1 == 6 - x (mod 4) needs 2x == 1 (mod 4), impossible, so split the fields instead:
  // 12 symbols right for direct rotation 1, the other 12 right for mirrored rotation 3.
  Symbols s = slot(2);
  std::size_t n = 0;
  for (std::size_t start : {15u, 79u, 143u}) {
    for (std::size_t i = 0; i < 8; ++i, ++n) {
      const unsigned e = start == 143 ? second_training[i] : first_training[i];
      s[start + i] = static_cast<std::uint8_t>(n % 2 == 0 ? (e + 3) & 3U : (3 + 3 - e) & 3U);
    }
  }
  const auto r = correlate_sync(s);
  EXPECT_EQ(r.score, 12U);
  EXPECT_EQ(r.bits, symbols_to_bits(map(s, [](unsigned x) { return x + 1; })));
}

TEST(CorrelateSync, ShortSlotsGiveShortBits) {
  const Symbols clean = slot(3);
  const Symbols part(clean.begin(), clean.begin() + 151);
  const auto r = correlate_sync(part);
  EXPECT_EQ(r.score, 24U);
  EXPECT_EQ(r.bits, symbols_to_bits(part));
}

TEST(CorrelateSyncDeathTest, NeedsAllThreeSyncFields) {
  const Symbols clean = slot(4);
  EXPECT_DEATH(correlate_sync(std::span(clean).first(150)), "151 symbols");
}

TEST(CorrelateSyncDeathTest, MirroredTrialsRejectSymbolsAboveThree) {
  Symbols s = slot(5);
  s[15] = 4;
  EXPECT_DEATH(correlate_sync(s), "above 3");
}

}  // namespace
}  // namespace orvek::tavel
