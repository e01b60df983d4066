#include "app_core/device_calls.h"

#include "app_core/soapy_query.h"
#include "sdr/rtlsdr.h"

namespace orvek::app {

DeviceCalls default_device_calls() {
  DeviceCalls calls;
  calls.enumerate_devices = [] {
    sdr::DeviceListing listing;
    listing.errors.push_back("デバイスの列挙はこの版では使えません");
    return listing;
  };
  calls.rtl_gains = [](const std::string& serial) -> std::expected<std::vector<float>, std::string> {
    auto gains = sdr::list_rtl_gains(serial);
    if (!gains) return std::unexpected(gains.error().display());
    return std::move(*gains);
  };
  calls.soapy_caps = ops::unavailable_soapy_caps();
  return calls;
}

}  // namespace orvek::app
