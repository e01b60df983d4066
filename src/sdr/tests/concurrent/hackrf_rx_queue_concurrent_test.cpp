// The hand-over queue with its two real threads: a producer that pushes as libhackrf's callback does and a
// reader that waits with a deadline. Every transfer arrives whole, in order, or is counted as dropped.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sdr/platform/hackrf_rx_queue.h"

namespace orvek::sdr {
namespace {

TEST(HackRfRxQueueThreads, EveryTransferIsTakenInOrderOrCountedAsDropped) {
  constexpr int kTransfers = 4000;
  constexpr std::size_t kBytes = 256;  // 128 samples, each the transfer's number: low 7 bits in I, the rest in Q
  HackRfRxQueue q(8, kBytes);
  std::thread producer([&] {
    std::vector<std::uint8_t> t(kBytes);
    for (int k = 0; k < kTransfers; ++k) {
      for (std::size_t i = 0; i < kBytes; i += 2) {
        t[i] = static_cast<std::uint8_t>(k % 128);
        t[i + 1] = static_cast<std::uint8_t>(k / 128);
      }
      q.push(t);
    }
  });
  std::vector<Iq> out(300);
  std::vector<int> seen;  // transfer numbers of the samples taken, one entry per sample
  std::uint64_t taken = 0;
  for (;;) {
    // A short wait, looked at again: the producer's last transfers may all be dropped, which wakes no one.
    const auto soon = [&] { return q.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)); };
    const std::size_t n = q.fill(out, soon);
    for (std::size_t i = 0; i < n; ++i) seen.push_back(static_cast<int>(out[i].real() * 128.0f) + 128 * static_cast<int>(out[i].imag() * 128.0f));
    taken += n;
    if (2 * taken + q.dropped_bytes() == kTransfers * kBytes) break;
  }
  producer.join();
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(seen.size() % (kBytes / 2), 0u);
  // Whole transfers, in the order pushed.
  int last = -1;
  for (std::size_t s = 0; s < seen.size(); s += kBytes / 2) {
    for (std::size_t i = 0; i < kBytes / 2; ++i) ASSERT_EQ(seen[s + i], seen[s]);
    EXPECT_GT(seen[s], last);
    last = seen[s];
  }
  EXPECT_EQ(seen.size() / (kBytes / 2) + q.dropped_transfers(), static_cast<std::size_t>(kTransfers));
}

}  // namespace
}  // namespace orvek::sdr
