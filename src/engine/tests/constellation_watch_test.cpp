#include "engine/constellation_watch.h"

#include <gtest/gtest.h>

namespace orvek::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

TEST(ConstellationWatch, LeaseLastsTenSecondsAfterTheLatestRenewal) {
  const auto epoch = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ConstellationWatch w(epoch);
  EXPECT_EQ(w.last_watch_ms(), 0u);
  EXPECT_FALSE(w.fresh(epoch));  // never renewed

  w.renew(epoch);
  EXPECT_EQ(w.last_watch_ms(), 1u);  // every real stamp is at least 1
  EXPECT_TRUE(w.fresh(epoch + milliseconds(9'999)));
  EXPECT_FALSE(w.fresh(epoch + milliseconds(10'000)));

  w.renew(epoch + milliseconds(3'000) + microseconds(200));
  w.renew(epoch + milliseconds(3'000) + microseconds(900));  // the same millisecond: the same stamp
  EXPECT_EQ(w.last_watch_ms(), 3'001u);
  w.renew(epoch + milliseconds(1'000));  // an older renewal never lowers it
  EXPECT_EQ(w.last_watch_ms(), 3'001u);
  EXPECT_TRUE(w.fresh(epoch + milliseconds(12'999)));
  EXPECT_FALSE(w.fresh(epoch + milliseconds(13'000)));
  EXPECT_TRUE(w.fresh(epoch));  // a reading before the renewal counts as no time since it

  // A time before the epoch counts as no time elapsed.
  ConstellationWatch later(epoch);
  later.renew(epoch - milliseconds(500));
  EXPECT_EQ(later.last_watch_ms(), 1u);
  EXPECT_EQ(later.stamp(epoch - std::chrono::hours(1)), 1u);
}

}  // namespace
}  // namespace orvek::engine
