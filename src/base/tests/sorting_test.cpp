#include "base/sorting.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

// Equal keys keep their input order on both sides of the 20-element switch.
TEST(StableSortSmall, KeepsOrderOfEqualKeysForShortAndLongLists) {
  for (int n : {0, 1, 2, 19, 20, 21, 100}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<std::pair<int, int>> v;
    for (int i = 0; i < n; ++i) v.push_back({static_cast<int>(rng() % 4), i});
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
    orvek::stable_sort_small(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(v, expected) << "n=" << n;
  }
}

}  // namespace
