#include "engine/block_pool.h"

#include <gtest/gtest.h>

namespace orvek::engine {
namespace {

TEST(BlockPool, GivesBackTheSpentBuffersAsTheyWereUpToItsLimit) {
  BlockPool pool(2);
  EXPECT_EQ(pool.take().capacity(), 0u) << "nothing kept: a new buffer";
  const sdr::Iq* storage[3];
  for (int i = 0; i < 3; ++i) {
    sdr::IqBlock b(1000 + i, sdr::Iq{1.0f, 0.0f});
    storage[i] = b.data();
    pool.give(std::move(b));
  }
  // The last given first (the one most likely still in the cache); the third was over the limit.
  for (const sdr::Iq* expected : {storage[1], storage[0]}) {
    sdr::IqBlock b = pool.take();
    EXPECT_EQ(b.data(), expected);
    EXPECT_EQ(b.size(), expected == storage[1] ? 1001u : 1000u) << "its length kept, so that no read zero-fills it";
  }
  EXPECT_EQ(pool.take().capacity(), 0u);
}

}  // namespace
}  // namespace orvek::engine
