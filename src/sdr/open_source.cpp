/*
 * Turns a radio's configuration into a running source. open_source derives the device kind from
 * the selector's variant, compares the gain settings' kind with the one required, and calls the
 * matching function in kSourceOpeners. Both kinds come straight from variant indexes and the table
 * is indexed by device kind, so the order of the variants' alternatives, of the enums and of the
 * rows must agree.
 */
#include "sdr/open_source.h"

#include <fmt/format.h>

#include "sdr/airspy/source.h"
#include "sdr/cu8.h"
#include "sdr/hackrf.h"
#include "sdr/rtlsdr.h"
#include "sdr/rtltcp.h"
#include "sdr/soapy/source.h"
#include "sdr/spyserver/source.h"

namespace orvek::sdr {

std::string_view to_string(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::rtl_sdr: return "rtl_sdr";
    case DeviceKind::hack_rf: return "hack_rf";
    case DeviceKind::airspy: return "airspy";
    case DeviceKind::cu8: return "cu8";
    case DeviceKind::soapy: return "soapy";
    case DeviceKind::rtl_tcp: return "rtl_tcp";
    case DeviceKind::spy_server: return "spy_server";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new kind has no name here.
  return "?";
}

// Index 1 becomes hack_rf: moving an alternative in the config variant without the enum would pick
// another back-end's row.
DeviceKind device_kind(const config::DeviceSelector& device) { return static_cast<DeviceKind>(device.kind.index()); }

std::string_view to_string(GainConfigKind kind) {
  switch (kind) {
    case GainConfigKind::rtl_sdr: return "rtl_sdr";
    case GainConfigKind::hack_rf: return "hack_rf";
    case GainConfigKind::airspy: return "airspy";
    case GainConfigKind::soapy: return "soapy";
    case GainConfigKind::spy_server: return "spy_server";
    case GainConfigKind::none: return "none";
  }
  return "?";
}

GainConfigKind gain_config_kind(const config::GainConfig& gain) {
  return static_cast<GainConfigKind>(gain.kind.index());
}

std::optional<GainConfigKind> required_gain_kind(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::rtl_sdr: return GainConfigKind::rtl_sdr;
    case DeviceKind::hack_rf: return GainConfigKind::hack_rf;
    case DeviceKind::airspy: return GainConfigKind::airspy;
    // No requirement: open_source then skips the gain check.
    case DeviceKind::cu8: return std::nullopt;
    case DeviceKind::soapy: return GainConfigKind::soapy;
    case DeviceKind::rtl_tcp: return GainConfigKind::rtl_sdr;  // rtl_tcp takes the RTL-SDR gain settings
    case DeviceKind::spy_server: return GainConfigKind::spy_server;
  }
  return std::nullopt;
}

IoError with_step_context(std::string_view step, IoError error) {
  // The kind marks a stop, and the retry loop in net.cpp tests for it; wrapping would turn the
  // stop into an ordinary failure.
  if (error.kind == IoErrorKind::interrupted) return error;
  return IoError{IoErrorKind::other, fmt::format("{}: {}", step, error.display())};
}

namespace {

IoError no_backend(DeviceKind kind) {
  return IoError{IoErrorKind::unsupported, fmt::format("デバイス種別 {} のソースはこのビルドに無い", to_string(kind))};
}

IoResult<std::unique_ptr<IqSource>> open_cu8_row(const config::RadioConfig& radio) {
  // std::get throws on another alternative; the table calls this for cu8 only, when the variant
  // holds that one.
  auto source = open_cu8_or_configured(std::get<config::DeviceSelector::Cu8>(radio.device.kind).path,
                                       radio.sample_rate, radio.center_hz);
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<IqSource>(std::move(*source));
}

}  // namespace

// Each back-end fills in its own row (the rows stand apart so that their changes do not touch).
const std::array<OpenerRow, kDeviceKinds> kSourceOpeners = {{
    {DeviceKind::rtl_sdr, &open_rtl_sdr},

    {DeviceKind::hack_rf, &open_hackrf_radio},

    {DeviceKind::airspy, &open_airspy_radio},

    {DeviceKind::cu8, &open_cu8_row},

    {DeviceKind::soapy, &open_soapy_radio},

    {DeviceKind::rtl_tcp, &open_rtl_tcp},

    {DeviceKind::spy_server, &open_spy_server},
}};

IoResult<std::unique_ptr<IqSource>> open_source(const config::RadioConfig& radio) {
  const DeviceKind kind = device_kind(radio.device);
  // A mismatch is refused before the table is read, so no device is touched for settings of the
  // wrong kind.
  if (const auto gain = required_gain_kind(kind); gain && *gain != gain_config_kind(radio.gain))
    return std::unexpected(IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"});
  const OpenerRow& row = kSourceOpeners[static_cast<std::size_t>(kind)];
  if (row.open == nullptr) return std::unexpected(no_backend(kind));
  return row.open(radio);
}

}  // namespace orvek::sdr
