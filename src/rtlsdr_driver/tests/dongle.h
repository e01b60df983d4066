#pragma once
// A bus with one model dongle (an R820T unless told otherwise) and the device opened on it.

#include "support.h"

namespace orvek::rtlsdr::testing {

inline usb::DeviceInfo dongle_info(std::string serial = "00000001", std::uint8_t address = 2) {
  return {0x0bda, 0x2838, 1, address, "Realtek", "RTL2838UHIDIR", std::move(serial)};
}

struct Dongle {
  explicit Dongle(fake::FakeRtl2832::Options options = {}, usb::DeviceInfo info = dongle_info())
      : chip(fake::FakeRtl2832::create(std::move(options))) {
    if (chip->has_tuner()) chip->tuner().set_locked(true);
    bus.add(std::move(info), chip);
  }

  // Opens the dongle and empties the log.
  RtlSdrDevice open() {
    auto d = RtlSdrDevice::open(bus, "00000001");
    if (!d) throw std::runtime_error(d.error().text());
    chip->clear_log();
    return std::move(*d);
  }

  std::shared_ptr<fake::FakeRtl2832> chip;
  fake::FakeBus bus;
};

}  // namespace orvek::rtlsdr::testing
