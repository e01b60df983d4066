#pragma once
// The attached receivers of every family, as the device listing reports them: the devices found and one text
// per family whose listing failed. Written by the command replies as {"devices": [...], "errors": [...]}.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::sdr {

// Serialised without the underscore of the device selector's types ("rtlsdr", not "rtl_sdr").
enum class DeviceDriver { rtlsdr, hackrf, airspy, soapy };

inline std::string_view to_string(DeviceDriver d) {
  switch (d) {
    case DeviceDriver::rtlsdr: return "rtlsdr";
    case DeviceDriver::hackrf: return "hackrf";
    case DeviceDriver::airspy: return "airspy";
    case DeviceDriver::soapy: return "soapy";
  }
  return "rtlsdr";
}

// Fields in the order of their JSON keys.
struct ListedDevice {
  DeviceDriver driver = DeviceDriver::rtlsdr;
  std::string serial;  // empty when there is none
  std::string label;
  bool unique = true;  // no other listed device of the same driver has the same identity
  std::optional<std::string> soapy_driver;  // SoapySDR devices only
  std::map<std::string, std::string> args;  // SoapySDR devices only; std::less orders keys by bytes
  bool operator==(const ListedDevice&) const = default;
};

struct DeviceListing {
  std::vector<ListedDevice> devices;
  std::vector<std::string> errors;  // "{family}: {message}"
  bool operator==(const DeviceListing&) const = default;
};

}  // namespace orvek::sdr
