// Device look-ups over remote calls, each one job on the blocking pool: the listing, an RTL-SDR's gain steps,
// the SoapySDR library's state and a SoapySDR device's capabilities.
#include <utility>

#include "app_core/app_state.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy_caps.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/receiver_tasks.h"

namespace orvek::web {

namespace {

using app::AppState;

// The one loading attempt is made by whoever asks first; later calls read what it left.
app::SoapyStatus soapy_status_now() {
  auto lib = sdr::soapy_library();
  if (lib) return {app::SoapyStatus::Loaded{(*lib)->lib_version, (*lib)->abi_version, (*lib)->path}};
  if (const auto* failed = std::get_if<sdr::SoapyLoadError::Failed>(&lib.error().kind))
    return {app::SoapyStatus::Error{failed->message}};
  return {app::SoapyStatus::NotFound{}};
}

}  // namespace

void add_device_tasks(RpcTasks& t) {
  t.list_devices = [](AppState& s) { return s.devices().enumerate_devices(); };
  t.rtl_gains = [](AppState& s, Serial p) { return s.devices().rtl_gains(p.serial); };
  t.soapy_status = [](AppState&) { return soapy_status_now(); };
  t.soapy_caps = [](AppState& s, SoapyCaps p) { return s.devices().soapy_caps(p.driver, p.serial, p.args); };
}

}  // namespace orvek::web
