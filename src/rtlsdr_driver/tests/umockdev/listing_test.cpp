// The real libusb on a umockdev testbed: listing the faked dongles with the system's texts.

#include <gtest/gtest.h>

#include "rtlsdr_driver/platform/libusb_backend.h"
#include "testbed.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;

// Covers the default dongle, one with its own texts (one of them not ASCII), and one without
// texts, which must come back as nullopt and not as empty strings.
TEST(UmockdevListing, ListsTheFakedDonglesWithIdsAndTexts) {
  Testbed bed;
  FakedDongle a;
  FakedDongle b{0x0bda, 0x2832, 1, 7, "RTLSDRBlog", "Blog V4", "SN-2 ü"};
  FakedDongle c{0x1d50, 0x604b, 2, 3, std::nullopt, std::nullopt, std::nullopt};  // no texts at all
  bed.add(a);
  bed.add(b);
  bed.add(c);

  platform::LibusbBackend usb;
  auto listed = usb.list_devices();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<usb::DeviceInfo> got = *listed;
  // The test does not rely on the order of the listing. Sorting by bus, then address, gives (1,2),
  // (1,7), (2,3), the order of the expected list.
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return std::pair(x.bus, x.address) < std::pair(y.bus, y.address); });
  const std::vector<usb::DeviceInfo> want = {
      {0x0bda, 0x2838, 1, 2, "Realtek", "RTL2838UHIDIR", "00000001"},
      {0x0bda, 0x2832, 1, 7, "RTLSDRBlog", "Blog V4", "SN-2 ü"},
      {0x1d50, 0x604b, 2, 3, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

// No dongle is added, and that must be a successful result holding an empty list, not an error.
TEST(UmockdevListing, AnEmptyBusListsNothing) {
  Testbed bed;
  platform::LibusbBackend usb;
  auto listed = usb.list_devices();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
}

}  // namespace
