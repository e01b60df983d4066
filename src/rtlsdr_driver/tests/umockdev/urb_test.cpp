// The real libusb driving the chip model through usbfs ioctls: opening and tuning give the same transfers as on
// the fake transport, and nothing stays claimed.

#include <gtest/gtest.h>

#include <functional>

#include "../dongle.h"
#include "rtlsdr_driver/platform/libusb_backend.h"
#include "testbed.h"
#include "usbfs_chip.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;

// An R828D: the probe's first address stalls, so failed control URBs are part of the log too.
fake::FakeRtl2832::Options r828d() {
  fake::FakeRtl2832::Options o;
  o.tuner_addr = 0x74;
  return o;
}

std::shared_ptr<fake::FakeRtl2832> locked_chip() {
  auto chip = fake::FakeRtl2832::create(r828d());
  chip->tuner().set_locked(true);
  chip->set_eeprom(7, 0x02);
  return chip;
}

// usbfs carries no time-out (libusb keeps it), so the logs are compared without it.
std::vector<fake::Transfer> without_timeouts(std::vector<fake::Transfer> log) {
  for (auto& t : log) t.timeout = std::chrono::milliseconds(0);
  return log;
}

void tune(RtlSdrDevice& dev) {
  ASSERT_TRUE(dev.set_sample_rate(2'048'000));
  ASSERT_TRUE(dev.set_center_freq(150'000'000));
  ASSERT_TRUE(dev.set_freq_correction(12));
  ASSERT_TRUE(dev.set_tuner_gain(TunerGain::manual(197)));
  ASSERT_TRUE(dev.set_tuner_gain(TunerGain::automatic()));
  ASSERT_TRUE(dev.set_bias_tee(true));
  ASSERT_TRUE(dev.reset_buffer());
}

TEST(UmockdevUrbs, OpenAndTuningGiveTheFakeTransportsTransferLog) {
  // The system reports no texts: the string descriptors are read over control URBs as well.
  FakedDongle faked{0x0bda, 0x2838, 1, 2, std::nullopt, std::nullopt, std::nullopt};

  auto reference = locked_chip();
  {
    fake::FakeBus bus;
    bus.add({0x0bda, 0x2838, 1, 2, std::nullopt, std::nullopt, "00000001"}, reference);
    auto dev = RtlSdrDevice::open(bus, "00000001");
    ASSERT_TRUE(dev) << dev.error().text();
    tune(*dev);
    dev->close();
  }

  Testbed bed;
  faked.serial = "00000001";  // listed by the system; the other two texts come from the device
  bed.add(faked);
  auto chip = locked_chip();
  UsbfsChip& node = bed.attach(faked, chip);
  {
    auto dev = RtlSdrDevice::open("00000001");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->manufacturer, "Realtek");
    EXPECT_EQ(dev->product, "RTL2838UHIDIR");
    EXPECT_EQ(node.claimed(), std::set<unsigned>{0});
    tune(*dev);
    dev->close();
  }
  const auto got = without_timeouts(chip->log());
  const auto want = without_timeouts(reference->log());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "transfer " << i;
  EXPECT_GT(std::count_if(got.begin(), got.end(), [](auto& t) { return t.error.has_value(); }), 0)
      << "the stalled probe went through usbfs too";

  EXPECT_TRUE(node.claimed().empty());
  EXPECT_EQ(node.outstanding(), 0u);
  const auto counts = node.counts();
  EXPECT_EQ(counts.at("DISCONNECT_CLAIM"), 1) << "claimed with the kernel driver detached";
  EXPECT_EQ(counts.at("RELEASEINTERFACE"), 1);
  EXPECT_EQ(counts.at("SUBMITURB"), static_cast<int>(got.size()));
}

TEST(UmockdevUrbs, AStalledControlUrbIsTheDriversStall) {
  FakedDongle faked;
  Testbed bed;
  bed.add(faked);
  auto chip = locked_chip();
  bed.attach(faked, chip);
  auto dev = RtlSdrDevice::open("00000001");
  ASSERT_TRUE(dev) << dev.error().text();
  chip->clear_log();
  chip->fail_at(0, {usb::TransferErrorKind::stall});
  chip->fail_at(1, {usb::TransferErrorKind::disconnected});
  auto r = dev->write_reg(Block::usb, reg::usb_sysctl, 0x09, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RtlSdrError::transfer({usb::TransferErrorKind::stall}));
  r = dev->write_reg(Block::usb, reg::usb_sysctl, 0x09, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RtlSdrError::transfer({usb::TransferErrorKind::disconnected}));
}

}  // namespace
