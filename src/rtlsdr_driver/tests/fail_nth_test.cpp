// Fail the Nth transfer of each tuner operation, for every N until the operation gets through: the operation
// returns that transfer's error and makes no transfer after it.

#include <gtest/gtest.h>

#include <functional>

#include "tuner_rig.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using usb::TransferError;
using usb::TransferErrorKind;

// The test takes kind n % 7, so neighbouring transfers fail differently: transfer 8 stalls. The
// last entry carries a value, so the comparison of errors covers that as well.
const TransferError kKinds[] = {{TransferErrorKind::timed_out},    {TransferErrorKind::stall},
                                {TransferErrorKind::disconnected}, {TransferErrorKind::fault},
                                {TransferErrorKind::cancelled},    {TransferErrorKind::invalid_argument},
                                {TransferErrorKind::other, 77}};

// One row of the table: the tuner to build and the call to put under failure. With init set, the
// tuner is initialised before the failure is armed; the init rows leave it false because init is
// the call under test.
struct TunerOp {
  std::string name;
  R82xxChip chip;
  BlogVariant blog;
  bool init;
  std::function<Result<void>(R82xx&, DeviceHandle&)> op;
};

std::vector<TunerOp> setups() {
  using enum R82xxChip;
  // The inner lambda copies f, since it is called long after freq has returned.
  auto freq = [](std::uint32_t f) { return [f](R82xx& t, DeviceHandle& h) { return t.set_freq(h, f); }; };
  return {
      {"init R820T", R820T, BlogVariant::None, false, [](R82xx& t, DeviceHandle& h) { return t.init(h); }},
      {"init R828D V4", R828D, BlogVariant::V4, false, [](R82xx& t, DeviceHandle& h) { return t.init(h); }},
      {"set_freq R820T", R820T, BlogVariant::None, true, freq(100'000'000)},
      {"set_freq R828D", R828D, BlogVariant::None, true, freq(400'000'000)},
      {"set_freq V4 HF", R828D, BlogVariant::V4, true, freq(7'000'000)},
      {"set_freq V4 VHF", R828D, BlogVariant::V4, true, freq(150'000'000)},
      {"set_freq V4L", R820T, BlogVariant::V4L, true, freq(14'000'000)},
      {"set_gain manual", R820T, BlogVariant::None, true,
       [](R82xx& t, DeviceHandle& h) { return t.set_gain(h, TunerGain::manual(290)); }},
      {"set_gain auto", R820T, BlogVariant::None, true,
       [](R82xx& t, DeviceHandle& h) { return t.set_gain(h, TunerGain::automatic()); }},
      {"set_bandwidth narrow", R820T, BlogVariant::None, true,
       [](R82xx& t, DeviceHandle& h) { return t.set_bandwidth(h, 1'000'000, 1'000'000); }},
      {"set_bandwidth wide", R820T, BlogVariant::None, true,
       [](R82xx& t, DeviceHandle& h) { return t.set_bandwidth(h, 8'000'000, 2'400'000); }},
      {"exit", R820T, BlogVariant::None, true, [](R82xx& t, DeviceHandle& h) { return t.exit(h); }},
  };
}

TEST(FailNth, EveryTransferFailureEndsTheOperationWithThatError) {
  for (const TunerOp& s : setups()) {
    std::size_t n = 0;
    // Only success ends the loop. An operation of 5 transfers fails for n = 0 to 4 and gets
    // through at n = 5, where the armed failure is never reached.
    for (;; ++n) {
      SCOPED_TRACE(fmt::format("{}: transfer {}", s.name, n));
      // A new rig each round, so that registers half written by the last failure cannot change the
      // traffic of this one.
      TunerRig t(s.chip, s.blog);
      t.slave().set_locked(false);  // the longest road through the PLL
      if (s.init) t.init();
      const TransferError kind = kKinds[n % std::size(kKinds)];
      t.rig.chip->fail_at(n, kind);
      auto r = s.op(t.tuner, t.rig.dev);
      if (r) {
        EXPECT_EQ(t.rig.chip->transfer_count(), n) << "succeeded only once no transfer was left to fail";
        break;
      }
      EXPECT_EQ(r.error(), RtlSdrError::transfer(kind));
      // n counts from zero and the failed transfer is counted too, so one more would mean the
      // operation carried on after the error.
      EXPECT_EQ(t.rig.chip->transfer_count(), n + 1);
      // This check goes by the row's name, so rows that run init must keep the prefix.
      if (s.name.starts_with("init")) {
        EXPECT_FALSE(t.tuner.init_done);
      }
    }
    // An operation that makes no transfer would pass the loop at once without testing anything.
    EXPECT_GT(n, 0u) << s.name;
  }
}

TEST(FailNth, EveryShortStatusReadEndsTheOperation) {
  for (const TunerOp& s : setups()) {
    // A run without failures shows which transfers are reads and how long they are. The rig below
    // must be set up the same way, or index n would point at another transfer.
    TunerRig probe(s.chip, s.blog);
    probe.slave().set_locked(false);
    if (s.init) probe.init();
    ASSERT_TRUE(s.op(probe.tuner, probe.rig.dev));
    const auto log = probe.rig.chip->log();
    for (std::size_t n = 0; n < log.size(); ++n) {
      if (!log[n].in()) continue;
      SCOPED_TRACE(fmt::format("{}: read {}", s.name, n));
      TunerRig t(s.chip, s.blog);
      t.slave().set_locked(false);
      if (s.init) t.init();
      // One byte less than asked for is the smallest shortfall; a one-byte read comes back empty.
      t.rig.chip->short_read_at(n, log[n].length - 1);
      auto r = s.op(t.tuner, t.rig.dev);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), fmt::format("short read: {} of {} bytes", log[n].length - 1, log[n].length));
      EXPECT_EQ(t.rig.chip->transfer_count(), n + 1);
    }
  }
}

}  // namespace
