#include "app_core/soapy_query.h"

#include <utility>

#include "sdr/device.h"
#include "sdr/soapy_caps.h"

namespace orvek::app::ops {

Task<std::expected<sdr::SoapyDeviceCaps, std::string>> soapy_caps(SoapyCapsQuery query, BlockingPool& pool,
                                                                     std::string driver, std::string serial,
                                                                     DeviceArgs args) {
  auto job = [query = std::move(query), driver = std::move(driver), serial = std::move(serial),
              args = std::move(args)] { return query(driver, serial, args); };
  JoinHandle<std::expected<sdr::SoapyDeviceCaps, std::string>> handle = spawn_blocking(pool, std::move(job));
  Task<Outcome<std::expected<sdr::SoapyDeviceCaps, std::string>>> joining = handle.join();
  Outcome<std::expected<sdr::SoapyDeviceCaps, std::string>> outcome = co_await std::move(joining);
  if (!outcome) co_return std::unexpected(outcome.error().description());
  co_return std::move(*outcome);
}

SoapyCapsQuery device_soapy_caps() {
  return [](const std::string& driver, const std::string& serial,
            const DeviceArgs& args) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
    auto caps = sdr::device_capabilities(driver, serial, args);
    if (!caps) return std::unexpected(caps.error().display());
    return std::move(*caps);
  };
}

}  // namespace orvek::app::ops
