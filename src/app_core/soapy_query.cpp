/*
 * Wraps the source layer's capability query in a callable that passes driver, serial and arguments
 * through and turns a failure into its display text.
 */
#include "app_core/soapy_query.h"

#include <utility>

#include "sdr/device.h"
#include "sdr/soapy_caps.h"

namespace orvek::app::ops {

SoapyCapsQuery device_soapy_caps() {
  return [](const std::string& driver, const std::string& serial,
            const DeviceArgs& args) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
    auto caps = sdr::device_capabilities(driver, serial, args);
    if (!caps) return std::unexpected(caps.error().display());
    return std::move(*caps);
  };
}

}  // namespace orvek::app::ops
