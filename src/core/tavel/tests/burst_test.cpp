/*
 * Checks the order that sorting bursts by position gives, and the ownership of the data inside a
 * burst record. The sort cases tag each record with its creation index, so records sharing a
 * position can still be told apart once sorted. The record cases change a copy and look at the
 * source, then refill one record with bit vectors of several lengths.
 */
#include "core/tavel/burst.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvek::tavel {
namespace {

DecodedBurst at(std::uint64_t position, std::uint8_t tag) {
  DecodedBurst b;
  b.position = position;
  b.corrected = tag;  // production order
  return b;
}

std::vector<std::pair<std::uint64_t, int>> keys(const std::vector<DecodedBurst>& v) {
  std::vector<std::pair<std::uint64_t, int>> k;
  for (const auto& b : v) k.emplace_back(b.position, b.corrected);
  return k;
}

TEST(SortBursts, StableForShortAndLongLists) {
  std::vector<DecodedBurst> small{at(768, 0), at(384, 1), at(768, 2), at(0, 3), at(384, 4)};
  sort_bursts_by_position(small);
  EXPECT_EQ(keys(small), (std::vector<std::pair<std::uint64_t, int>>{{0, 3}, {384, 1}, {384, 4}, {768, 0}, {768, 2}}));

  // Both sides of the 20-record threshold, against a reference stable sort.
  std::mt19937 rng(4);
  // With only six possible positions, lists of 19 or more must hold ties, so a sort that loses
  // stability shows up. The largest index, 199, still fits the 8-bit tag.
  for (std::size_t n : {0u, 1u, 19u, 20u, 21u, 200u}) {
    std::vector<DecodedBurst> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(at(rng() % 6 * 384, static_cast<std::uint8_t>(i)));
    auto expected = keys(v);
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    sort_bursts_by_position(v);
    EXPECT_EQ(keys(v), expected) << n << " records";
  }
}

TEST(DecodedBurstRecord, CopiesAreDeep) {
  DecodedBurst a = at(1, 0);
  set_burst_bits(a, std::vector<std::uint8_t>(336, 1));
  a.snapshot = BurstSnapshot{std::vector<std::uint8_t>(336, 0), 0.5f, true, 1, {0, 0, 1}, 0, 2};
  DecodedBurst b = a;
  b.bits[0] = 0;
  b.head_bits[0] = 0;
  b.snapshot->bits[0] = 1;
  b.snapshot->midamble = 1.0f;
  EXPECT_EQ(a.bits[0], 1);
  EXPECT_EQ(a.head_bits[0], 1);
  EXPECT_EQ(a.snapshot->bits[0], 0);
  EXPECT_EQ(a.snapshot->midamble, 0.5f);
}

TEST(DecodedBurstRecord, HeadBitsFollowTheBits) {
  DecodedBurst b;
  // One record is refilled each time, so old head bits must be replaced, not appended to. At 336
  // bits the head stops after 256; at 100 it holds all 100.
  for (std::size_t n : {0u, 100u, 256u, 336u}) {
    std::vector<std::uint8_t> bits(n);
    for (std::size_t i = 0; i < n; ++i) bits[i] = static_cast<std::uint8_t>(i % 3 == 0);
    set_burst_bits(b, bits);
    EXPECT_EQ(b.bits, bits);
    EXPECT_EQ(b.head_bits, std::vector<std::uint8_t>(bits.begin(), bits.begin() + std::min<std::size_t>(n, 256)));
  }
}

}  // namespace
}  // namespace orvek::tavel
