// The hand-over queue between libhackrf's callback thread and the reader, driven from one thread: scaling, the
// byte stream across slots and odd transfers, and whole-transfer drops.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sdr/platform/hackrf_rx_queue.h"

namespace orvek::sdr {
namespace {

TEST(HackRfRxQueue, SignedBytesScaleByOneOver128) {
  const std::vector<std::uint8_t> bytes = {0x80, 0x7f, 0x00, 0xff, 0x01, 0x40, 0x99};  // last byte unpaired
  std::vector<Iq> out(4);
  EXPECT_EQ(convert_s8_iq(bytes, out), 3u);
  EXPECT_EQ(out[0], Iq(-1.0f, 0.9921875f));
  EXPECT_EQ(out[1], Iq(0.0f, -0.0078125f));
  EXPECT_EQ(out[2], Iq(0.0078125f, 0.5f));
  EXPECT_EQ(out[3], Iq());
}

// Any split of the stream into transfers (odd lengths and transfers larger than a slot included) and any split
// of the reads give the samples of one conversion of the whole stream.
TEST(HackRfRxQueue, TakesTheByteStreamWhateverTheSplits) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    HackRfRxQueue q(64, 100 + rng() % 300);
    std::vector<std::uint8_t> all;
    std::vector<Iq> got;
    for (int round = 0; round < 200; ++round) {
      std::vector<std::uint8_t> t(1 + rng() % 700);
      for (auto& b : t) b = static_cast<std::uint8_t>(rng());
      q.push(t);
      all.insert(all.end(), t.begin(), t.end());
      std::vector<Iq> out(rng() % 400);
      const std::size_t n = q.take(out);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<Iq> rest(all.size());
    got.insert(got.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(q.take(rest)));
    ASSERT_EQ(q.dropped_transfers(), 0u) << seed;
    std::vector<Iq> want(all.size() / 2);
    convert_s8_iq(all, want);
    EXPECT_EQ(got, want) << seed;
    EXPECT_EQ(q.queued_bytes(), all.size() % 2) << seed;
  }
}

TEST(HackRfRxQueue, DropsATransferWholeWhenTooFewSlotsAreFree) {
  HackRfRxQueue q(3, 4);
  q.push(std::vector<std::uint8_t>(6, 1));   // two slots
  q.push(std::vector<std::uint8_t>(6, 2));   // needs two, one free: dropped
  q.push(std::vector<std::uint8_t>(4, 3));   // the last slot
  q.push(std::vector<std::uint8_t>(2, 4));   // none free
  EXPECT_EQ(q.dropped_transfers(), 2u);
  EXPECT_EQ(q.dropped_bytes(), 8u);
  EXPECT_EQ(q.queued_bytes(), 10u);
  std::vector<Iq> out(10);
  ASSERT_EQ(q.take(out), 5u);
  EXPECT_EQ(out[2], Iq(1.0f / 128, 1.0f / 128));
  EXPECT_EQ(out[3], Iq(3.0f / 128, 3.0f / 128));
  // Taken slots are free again.
  q.push(std::vector<std::uint8_t>(12, 5));
  EXPECT_EQ(q.dropped_transfers(), 2u);
  EXPECT_EQ(q.take(out), 6u);
  EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(HackRfRxQueue, WaitReturnsAtOnceWhenSomethingIsQueuedAndAtAPastDeadlineOtherwise) {
  HackRfRxQueue q(2, 16);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(q.wait_until(past));
  q.push(std::vector<std::uint8_t>(2, 9));
  EXPECT_TRUE(q.wait_until(past));
  std::vector<Iq> out(4);
  EXPECT_EQ(q.fill(out, [&] { return q.wait_until(past); }), 1u);
}

}  // namespace
}  // namespace orvek::sdr
