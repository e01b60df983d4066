/*
 * Compares the project's stable sort with std::stable_sort on lists of several lengths, and checks
 * a strict order of floating-point values that also places NaNs and signed zeros.
 */
#include "base/sorting.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace {

// Equal keys keep their input order on both sides of the 20-element switch.
TEST(StableSortSmall, KeepsOrderOfEqualKeysForShortAndLongLists) {
  for (int n : {0, 1, 2, 19, 20, 21, 100}) {
    // Seeded with the length, so a failing list comes out the same on every run.
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<std::pair<int, int>> v;
    // Only four keys, so ties are certain from 19 elements on; the second member is the input
    // position, which exposes swapped ties.
    for (int i = 0; i < n; ++i) v.push_back({static_cast<int>(rng() % 4), i});
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
    orvek::stable_sort_small(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(v, expected) << "n=" << n;
  }
}

}  // namespace

namespace {

TEST(TotalOrder, OrdersSignedZerosInfinitiesAndNaNs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-nan, -inf, -2.5f, -1e-40f, -0.0f, 0.0f, 1e-40f, 3.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(orvek::total_order_less(ascending[i], ascending[i + 1])) << i;
    // The reverse must fail too: plain < calls -0.0f and 0.0f equal.
    EXPECT_FALSE(orvek::total_order_less(ascending[i + 1], ascending[i])) << i;
  }
  EXPECT_TRUE(orvek::total_order_less(-0.0, 0.0));
  EXPECT_TRUE(orvek::total_order_less(1.0, std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
