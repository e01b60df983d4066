#pragma once
// A umockdev testbed with faked RTL2832U dongles: the sysfs entries the kernel would make for them (ids, texts,
// descriptors) and, on request, a device node whose usbfs ioctls a chip model answers. Only meaningful in a
// process started through umockdev-wrapper.

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtlsdr_driver/fake/fake_rtl2832.h"

namespace orvek::rtlsdr::testing {

class UsbfsChip;

struct FakedDongle {
  std::uint16_t vendor_id = 0x0bda;
  std::uint16_t product_id = 0x2838;
  std::uint8_t bus = 1;
  std::uint8_t address = 2;
  std::optional<std::string> manufacturer = "Realtek";
  std::optional<std::string> product = "RTL2838UHIDIR";
  std::optional<std::string> serial = "00000001";
};

// The device and configuration descriptors of a dongle: one interface with the bulk-IN endpoint 0x81.
std::vector<std::uint8_t> dongle_descriptors(const FakedDongle& d);

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds the dongle's sysfs entry and device node; returns its sysfs path.
  std::string add(const FakedDongle& d);
  // Lets `chip` answer the usbfs ioctls of the dongle's device node.
  UsbfsChip& attach(const FakedDongle& d, std::shared_ptr<fake::FakeRtl2832> chip);

  UMockdevTestbed* get() { return bed_; }

 private:
  UMockdevTestbed* bed_;
  std::vector<std::unique_ptr<UsbfsChip>> chips_;
};

}  // namespace orvek::rtlsdr::testing
