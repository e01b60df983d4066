#pragma once
// The USB vendor:product pairs the driver takes for RTL2832U dongles, and the udev rule made from them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvek::rtlsdr {

struct KnownRtlDevice {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::string_view name;
};

// The 42 entries, in table order.
std::span<const KnownRtlDevice> known_rtl_device_table();

// Whether the pair is one of them (a set built once, safe from several threads).
bool is_known_rtl_device(std::uint16_t vendor_id, std::uint16_t product_id);

// udev rules that give the logged-in user access to every listed dongle (data/udev/60-orvek-rtlsdr.rules).
std::string rtl_udev_rules();

}  // namespace orvek::rtlsdr
