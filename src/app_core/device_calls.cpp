/*
 * Binds the device look-ups to the source layer's functions; the gain look-up also turns a failure
 * into its display text.
 */
#include "app_core/device_calls.h"

#include "app_core/soapy_query.h"
#include "sdr/device.h"
#include "sdr/rtlsdr.h"

namespace orvek::app {

DeviceCalls default_device_calls() {
  DeviceCalls calls;
  calls.enumerate_devices = [] { return sdr::enumerate_devices(); };
  calls.rtl_gains = [](const std::string& serial) -> std::expected<std::vector<float>, std::string> {
    auto gains = sdr::list_rtl_gains(serial);
    if (!gains) return std::unexpected(gains.error().display());
    // Dereferencing gives an lvalue, so without the move the vector would be copied.
    return std::move(*gains);
  };
  calls.soapy_caps = ops::device_soapy_caps();
  return calls;
}

}  // namespace orvek::app
