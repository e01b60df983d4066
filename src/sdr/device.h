#pragma once
// Which receivers are attached, before any is configured: RTL-SDR dongles and HackRF boards from the USB
// listing (nothing opened), Airspy receivers from libairspy, and every device SoapySDR offers; and what one
// SoapySDR device can do, answered from the capability cache while a radio streams from it. Both block on USB
// and library calls: callers run them on a blocking worker. Log target orvek_sdr::device.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.h"
#include "rtlsdr_driver/usb.h"
#include "sdr/airspy/source.h"
#include "sdr/device_listing.h"
#include "sdr/soapy/source.h"
#include "sdr/soapy_caps.h"

namespace orvek::sdr {

inline constexpr std::string_view kDeviceLogTarget = "orvek_sdr::device";

// What a listing reaches of the system; the program's own in `system_listing_seams`, fakes in tests.
struct DeviceListingSeams {
  std::function<std::expected<std::vector<rtlsdr::usb::DeviceInfo>, rtlsdr::usb::AccessError>()> usb_devices;
  AirspyLibrarySource airspy;
  std::function<bool()> airspy_override_set;  // whether ORVEK_AIRSPY_LIB is set
  std::function<std::vector<std::uint64_t>()> open_airspy;
  SoapyLibrarySource soapy;
};
DeviceListingSeams system_listing_seams();

// Every kind in turn (RTL-SDR, HackRF, Airspy, SoapySDR). Never fails as a whole: a kind that cannot be listed,
// or throws, adds "{kind}: {text}" to `errors` and no devices. Logs the summary when it differs from the last one
// logged (a warning when there are errors). Refreshes the SoapySDR enumeration cache.
DeviceListing enumerate_devices();
DeviceListing enumerate_devices(const DeviceListingSeams& seams);

// "デバイス: {labels or なし}", with " / 列挙の失敗: {errors}" when a kind failed.
std::string describe_devices(const DeviceListing& listing);

// The gains, automatic gain, sample-rate ranges and bias-tee switch of one SoapySDR device, as a device selector
// names it. A device that is busy, gone from the enumeration or failing answers its cached record when there is one.
IoResult<SoapyDeviceCaps> device_capabilities(const std::string& driver, const std::string& serial,
                                              const SoapyArgs& args);
IoResult<SoapyDeviceCaps> device_capabilities(const std::string& driver, const std::string& serial,
                                              const SoapyArgs& args, const SoapyLibrarySource& library);

// The JSON the commands answer: {"devices":[…],"errors":[…]}, each device with driver, serial, label, unique,
// soapy_driver, args; and {"gains":[{name,min_db,max_db,step_db}…],"has_agc","rate_ranges":[[min,max]…],"bias_t"}.
// The desktop commands and the web console write these same forms.
std::string device_listing_json(const DeviceListing& listing);
std::string soapy_caps_json(const SoapyDeviceCaps& caps);
void write_listed_device(json::Writer& w, const ListedDevice& device);
void write_device_listing(json::Writer& w, const DeviceListing& listing);
void write_soapy_caps(json::Writer& w, const SoapyDeviceCaps& caps);

// Forgets the last logged summary, so that the next listing logs again; for tests.
void forget_listing_summary();

}  // namespace orvek::sdr
