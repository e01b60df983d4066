#pragma once
// What one SoapySDR device can do: its gain elements with their ranges, whether it has an automatic gain mode,
// the sample-rate ranges it accepts and whether the program can switch its bias tee.

#include <array>
#include <string>
#include <vector>

#include "sdr/source.h"  // SoapyGainElement

namespace orvek::sdr {

struct SoapyDeviceCaps {
  std::vector<SoapyGainElement> gains;  // in the device's order
  bool has_agc = false;
  std::vector<std::array<double, 2>> rate_ranges;  // {minimum, maximum}, samples per second
  bool bias_t = false;
  bool operator==(const SoapyDeviceCaps&) const = default;
};

}  // namespace orvek::sdr
