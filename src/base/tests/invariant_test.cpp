/*
 * Checks that a broken invariant ends the process and writes its message to stderr.
 */
#include "base/invariant.h"

#include <gtest/gtest.h>

namespace orvek {
namespace {

TEST(BrokenInvariant, EndsTheProgramWithItsMessage) {
  EXPECT_DEATH(broken_invariant("grid shorter than the training"), "orvek: broken invariant: grid shorter than the training");
}

}  // namespace
}  // namespace orvek
