// The Airspy pieces where threads meet: two opens of one serial at once, first callers of the library cell at
// once, and the library's streaming thread feeding a reader that reads, changes gain and ends the source.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "sdr/airspy/source.h"
#include "sdr/tests/fake_libairspy/fake_airspy.h"

namespace orvek::sdr {
namespace {

using testing::FakeAirspy;
constexpr std::uint64_t kSerial = 0xfeedbeef01ull;

AirspyOpenParams params() {
  AirspyOpenParams p;
  p.serial = "feedbeef01";
  p.center_hz = 150'000'000;
  p.sample_rate = 1'000'000;
  return p;
}

TEST(AirspyConcurrent, TwoOpensOfOneSerialReachTheLibraryOnce) {
  log::set_console(log::Console::None);
  FakeAirspy& fake = FakeAirspy::get();
  fake.reset();
  fake.add(kSerial, {10'000'000});
  AirspySerials serials;
  FakeMonotonicClock clock;
  fake.gate(true);  // the first open waits inside the library, holding the registry
  IoResult<std::unique_ptr<IqSource>> a = std::unexpected(IoError{}), b = std::unexpected(IoError{});
  std::thread first([&] { a = open_airspy(params(), fake.library(), serials, clock); });
  fake.wait_opens(1);
  std::atomic<bool> second_started{false};
  std::thread second([&] {
    second_started.store(true);
    b = open_airspy(params(), fake.library(), serials, clock);
  });
  // Give the second open every chance to reach the library, were the registry not held across the first.
  while (!second_started.load()) std::this_thread::yield();
  for (int k = 0; k < 2000; ++k) std::this_thread::yield();
  fake.gate(false);
  first.join();
  second.join();
  const auto calls = fake.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "airspy_open_sn " + std::to_string(kSerial)), 1);
  ASSERT_NE(a.has_value(), b.has_value());
  const IoError& busy = a ? b.error() : a.error();
  EXPECT_EQ(busy, (IoError{IoErrorKind::resource_busy, "Airspy 000000feedbeef01 は使用中"}));
  a = std::unexpected(IoError{});
  b = std::unexpected(IoError{});
  EXPECT_TRUE(serials.snapshot().empty());
  fake.reset();
  log::set_console(log::Console::Stderr);
}

TEST(AirspyConcurrent, FirstCallersOfTheCellWaitForOneLoad) {
  LibraryCell<int> cell;
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  std::vector<int> got(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto r = cell.get([&]() -> IoResult<int> {
        loads.fetch_add(1);
        return 40 + 2;
      });
      got[t] = r ? **r : -1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(got, std::vector<int>(8, 42));
}

TEST(AirspyConcurrent, TheStreamingThreadFeedsAReaderUntilTheEnd) {
  log::set_console(log::Console::None);
  FakeAirspy& fake = FakeAirspy::get();
  fake.reset();
  fake.add(kSerial, {10'000'000});
  AirspySerials serials;
  {
    auto s = open_airspy(params(), fake.library(), serials, real_monotonic_clock());
    ASSERT_TRUE(s) << s.error().message;
    fake.generate(kSerial, true);  // flat out: the queue fills and the callback drops while the reader works
    IqBlock block;
    for (std::uint8_t k = 0; k < 3; ++k) {
      auto r = (*s)->read_chunk(block);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, kBlockSamples);
      ASSERT_TRUE((*s)->set_gain({SourceGain::Airspy{k, k, k, false, false}}));
      (void)(*s)->dropped_total();
    }
    EXPECT_GE((*s)->counters().converted, 3u * 10u * kBlockSamples);  // 1 MHz from 10 MHz
  }
  EXPECT_TRUE(serials.snapshot().empty());
  fake.reset();
  log::set_console(log::Console::Stderr);
}

}  // namespace
}  // namespace orvek::sdr
