#pragma once
// The USB seam over libusb-1.0. Listing takes the system's texts from sysfs (the kernel read them when the
// dongle arrived) without opening anything; every opened dongle has a libusb context of its own.

#include <filesystem>

#include "rtlsdr_driver/usb.h"

namespace orvek::rtlsdr::platform {

class LibusbBackend final : public usb::Backend {
 public:
  // `sysfs_devices`: where the kernel lists USB devices.
  explicit LibusbBackend(std::filesystem::path sysfs_devices = "/sys/bus/usb/devices");

  std::expected<std::vector<usb::DeviceInfo>, usb::AccessError> list_devices() override;
  std::expected<std::shared_ptr<usb::Device>, usb::AccessError> open(const usb::DeviceInfo& info) override;

 private:
  std::filesystem::path sysfs_;
};

// libusb's error codes as the seam's kinds.
usb::TransferError transfer_error_from_libusb(int code);
usb::AccessError access_error_from_libusb(int code, std::string_view what);

}  // namespace orvek::rtlsdr::platform
