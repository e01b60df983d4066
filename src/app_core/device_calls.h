#pragma once
// The device look-ups the operations run on the blocking pool: the listing of attached receivers, the gain steps
// of an RTL-SDR tuner and what a SoapySDR device can do. Each may block for as long as a device takes to open.
// All three are the source layer's own.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sdr/device_listing.h"

// Declared only: "sdr/soapy_caps.h" and "sdr/source.h" both define the gain element record, so no file that sees
// the engine can include the former. Only the SoapySDR query's own file needs the whole record.
namespace orvek::sdr {
struct SoapyDeviceCaps;
}

namespace orvek::app {

using DeviceArgs = std::map<std::string, std::string>;

using SoapyCapsQuery = std::function<std::expected<sdr::SoapyDeviceCaps, std::string>(
    const std::string& driver, const std::string& serial, const DeviceArgs& args)>;

struct DeviceCalls {
  std::function<sdr::DeviceListing()> enumerate_devices;
  std::function<std::expected<std::vector<float>, std::string>(const std::string& serial)> rtl_gains;
  SoapyCapsQuery soapy_caps;
};

// The program's own look-ups.
DeviceCalls default_device_calls();

}  // namespace orvek::app
