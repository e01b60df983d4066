/*
 * Checks the PN9 bit generator, the two 336-bit sequences cut from it, and the uplink descrambler
 * that XORs its input with the joined one. The tests build on each other: the first two pin the
 * generator's start values and recurrence, the next two rebuild both sequences from generator
 * calls, and the last takes the joined sequence as its reference.
 */
#include "core/tavel/codes/scramble.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace orvek::tavel {
namespace {

using Bits = std::vector<std::uint8_t>;

Bits cat(Bits a, const Bits& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Pn9, KnownPrefixes) {
  EXPECT_EQ(pn9_sequence(511, 6), (Bits{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pn9_sequence(481, 9), Bits(9, 1));
  EXPECT_EQ(pn9_sequence(0, 20), Bits(20, 0));
  EXPECT_TRUE(pn9_sequence(1, 0).empty());
}

TEST(Pn9, FollowsTheRecurrenceWithPeriod511) {
  for (std::uint16_t state : {1, 108, 481, 511}) {
    // 1100 bits hold two full periods (1022 bits), so the period check below compares 589 pairs
    // and covers every phase.
    const Bits s = pn9_sequence(state, 1100);
    for (std::size_t m = 9; m < s.size(); ++m) ASSERT_EQ(s[m], s[m - 5] ^ s[m - 9]) << "state " << state << " m " << m;
    for (std::size_t m = 0; m + 511 < s.size(); ++m) ASSERT_EQ(s[m], s[m + 511]);
    // A maximal-length sequence has 256 ones per period.
    EXPECT_EQ(std::accumulate(s.begin(), s.begin() + 511, 0), 256);
  }
}

TEST(SlotSequences, SingleIsSeq481RotatedAndRestartsAt254) {
  const auto single = single_pn9_sequence();
  const Bits expected = cat(pn9_sequence(108, 254), pn9_sequence(481, 82));
  EXPECT_EQ(Bits(single.begin(), single.end()), expected);
  const Bits seq481 = pn9_sequence(481, 336);
  // At i = 82 the index wraps to (254 + 82) % 336 = 0, so state 108 is state 481 advanced by 82
  // steps.
  for (std::size_t i = 0; i < 336; ++i) ASSERT_EQ(single[(254 + i) % 336], seq481[i]) << i;
  for (std::size_t p = 254; p <= 262; ++p) EXPECT_EQ(single[p], 1) << p;
}

TEST(SlotSequences, JoinedDiffersFromSingleExactlyAtThreePositions) {
  const auto single = single_pn9_sequence();
  const auto joined = joined_pn9_sequence();
  EXPECT_EQ(Bits(joined.begin(), joined.end()), cat(pn9_sequence(108, 262), pn9_sequence(511, 74)));
  EXPECT_EQ(std::accumulate(single.begin(), single.end(), 0), 167);
  EXPECT_EQ(std::accumulate(joined.begin(), joined.end(), 0), 164);
  std::vector<std::size_t> differ;
  for (std::size_t p = 0; p < 336; ++p) {
    if (single[p] != joined[p]) differ.push_back(p);
  }
  EXPECT_EQ(differ, (std::vector<std::size_t>{255, 259, 261}));
  // In link bytes (LSB first, byte 0 = slot bits 254..261) these are the bits of the 0xA2 mask.
  unsigned mask = 0;
  // Positions 255, 259 and 261 become bits 1, 5 and 7: 0x02 + 0x20 + 0x80 = 0xA2.
  for (std::size_t p : differ) mask |= 1u << (p - 254);
  EXPECT_EQ(mask, 0xA2u);
}

TEST(DescrambleUplinkBits, LengthsAndMasking) {
  const auto joined = joined_pn9_sequence();
  const Bits j(joined.begin(), joined.end());

  EXPECT_EQ(descramble_uplink_bits(Bits(336, 0)), j);
  EXPECT_TRUE(descramble_uplink_bits({}).empty());

  Bits longer(338, 0);
  // Entries past 336 have no mask bit and pass through whole; 2 and 3 would show it if they were
  // cut to their lowest bit.
  longer[336] = 2;
  longer[337] = 3;
  EXPECT_EQ(descramble_uplink_bits(longer), cat(j, Bits{2, 3}));

  const Bits ten = descramble_uplink_bits(Bits(10, 0));
  EXPECT_EQ(ten, Bits(j.begin(), j.begin() + 10));

  // Only the lowest bit of an input byte counts; descrambling twice restores the bits.
  Bits noisy(336);
  // The values cycle through 0, 3, 2, 1, so both low-bit values occur with and without a higher
  // bit set.
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<std::uint8_t>(i * 7 % 4);
  const Bits once = descramble_uplink_bits(noisy);
  for (std::size_t i = 0; i < 336; ++i) ASSERT_EQ(once[i], (noisy[i] & 1) ^ j[i]);
  const Bits twice = descramble_uplink_bits(once);
  for (std::size_t i = 0; i < 336; ++i) ASSERT_EQ(twice[i], noisy[i] & 1);
}

}  // namespace
}  // namespace orvek::tavel
