// The program's device listing over the real libusb and sysfs, on a umockdev testbed of faked receivers.

#include <gtest/gtest.h>

#include <algorithm>

#include "sdr/device.h"
#include "testbed.h"

namespace {

using namespace orvek;
using namespace orvek::rtlsdr::testing;

// The system's USB listing; neither libairspy nor SoapySDR there.
sdr::DeviceListingSeams usb_only() {
  // Starts from the system's seams so that the USB part stays real, and replaces the library
  // loaders so that the result does not depend on what the host has installed.
  sdr::DeviceListingSeams seams = sdr::system_listing_seams();
  seams.airspy = [] {
    return sdr::IoResult<const sdr::AirspyLib*>(std::unexpected(sdr::IoError{sdr::IoErrorKind::not_found, "none"}));
  };
  seams.airspy_override_set = [] { return false; };
  seams.soapy = [] {
    return std::expected<const sdr::SoapyLib*, sdr::SoapyLoadError>(std::unexpected(sdr::SoapyLoadError{}));
  };
  return seams;
}

TEST(UmockdevDeviceListing, DonglesAndBoardsAreListedAndOtherDevicesAreNot) {
  Testbed bed;
  bed.add({0x0bda, 0x2838, 1, 2, "Realtek", "RTL2838UHIDIR", "00000001"});
  // There is no product string, so the label falls back to RTL-SDR. Sharing its serial with the
  // first dongle makes both of them not unique.
  bed.add({0x0bda, 0x2832, 1, 3, "Realtek", std::nullopt, "00000001"});
  bed.add({0x1d50, 0x6089, 1, 4, "Great Scott Gadgets", "HackRF One", "0000000000000000457863C82B5B6F1F"});
  // The sixteen-digit serial is listed as empty, while the 32-digit one is lowercased and its
  // label shows the last eight digits.
  bed.add({0x1d50, 0x6089, 1, 5, "Great Scott Gadgets", "HackRF One", "457863C82B5B6F1F"});
  // Not a receiver, so no row of `want` stands for it.
  bed.add({0x046d, 0xc52b, 1, 6, "Logitech", "USB Receiver", "1234"});

  const sdr::DeviceListingSeams seams = usb_only();
  sdr::DeviceListing got = sdr::enumerate_devices(seams);
  // Neither of the two absent libraries counts as an error.
  EXPECT_TRUE(got.errors.empty());

  std::vector<std::tuple<std::string, std::string, std::string, bool>> seen;
  for (const sdr::ListedDevice& d : got.devices)
    seen.emplace_back(std::string(sdr::to_string(d.driver)), d.serial, d.label, d.unique);
  // Sorted by driver, serial, then label, so the order in which the devices are found does not
  // matter.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> want = {
      {"hackrf", "", "HackRF One (serial=) (native)", true},
      {"hackrf", "0000000000000000457863c82b5b6f1f", "HackRF One (serial=2b5b6f1f) (native)", true},
      {"rtlsdr", "00000001", "RTL-SDR (serial=00000001) (native)", false},
      {"rtlsdr", "00000001", "RTL2838UHIDIR (serial=00000001) (native)", false},
  };
  EXPECT_EQ(seen, want);
}

TEST(UmockdevDeviceListing, AnEmptyComputerListsNothing) {
  Testbed bed;
  const sdr::DeviceListingSeams seams = usb_only();
  const sdr::DeviceListing got = sdr::enumerate_devices(seams);
  EXPECT_EQ(got, sdr::DeviceListing{});
  EXPECT_EQ(sdr::describe_devices(got), "デバイス: なし");
}

}  // namespace
