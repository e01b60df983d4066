#pragma once
// What a SoapySDR device can do, as the program asks it. Apart from the other operations because its record
// cannot be seen beside the engine's headers (see device_calls.h).

#include "app_core/device_calls.h"

namespace orvek::app::ops {

// The source layer's query of the device, its error as the text shown to the user.
SoapyCapsQuery device_soapy_caps();

}  // namespace orvek::app::ops
