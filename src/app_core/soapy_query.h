#pragma once
// What a SoapySDR device can do, asked on the blocking pool. Apart from the other operations because its record
// cannot be seen beside the engine's headers (see device_calls.h).

#include <expected>
#include <string>

#include "app_core/device_calls.h"
#include "base/task.h"

namespace orvek::app::ops {

// The query's error text, or the runtime's description of a job that ended abnormally.
Task<std::expected<sdr::SoapyDeviceCaps, std::string>> soapy_caps(SoapyCapsQuery query, BlockingPool& pool,
                                                                     std::string driver, std::string serial,
                                                                     DeviceArgs args);

// The source layer's query of the device, its error as the text shown to the user.
SoapyCapsQuery device_soapy_caps();

}  // namespace orvek::app::ops
