#pragma once
// Opening a source from a radio's configuration: the device kind chooses a row of the opener table, after the
// gain kind was checked against it. The engine opens `cu8` radios itself (open_cu8_radio, with the playback
// control); this opener gives them the same opening without one.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "sdr/source.h"

namespace orvek::sdr {

// The device kinds in the order of config::DeviceSelector's alternatives.
enum class DeviceKind : std::uint8_t { rtl_sdr, hack_rf, airspy, cu8, soapy, rtl_tcp, spy_server };
inline constexpr std::size_t kDeviceKinds = 7;
std::string_view to_string(DeviceKind kind);
DeviceKind device_kind(const config::DeviceSelector& device);

// The gain kinds in the order of config::GainConfig's alternatives.
enum class GainConfigKind : std::uint8_t { rtl_sdr, hack_rf, airspy, soapy, spy_server, none };
std::string_view to_string(GainConfigKind kind);
GainConfigKind gain_config_kind(const config::GainConfig& gain);

// The gain kind a device kind requires; none for `cu8`, which takes any.
std::optional<GainConfigKind> required_gain_kind(DeviceKind kind);

// Opens the back-end of one device kind from the radio's configuration (only read) and returns the source open
// and streaming, with its rate and centre stored and no stop flag or reconnect callback.
using SourceOpener = IoResult<std::unique_ptr<IqSource>> (*)(const config::RadioConfig& radio);

struct OpenerRow {
  DeviceKind kind;
  SourceOpener open;  // nullptr: this build has no such back-end yet
};

// One row per device kind, in DeviceKind order.
extern const std::array<OpenerRow, kDeviceKinds> kSourceOpeners;

// "デバイス種別とゲイン設定の種別が一致しない" (invalid input) before anything is opened; a kind without an opener
// fails as unsupported, naming it; otherwise the row's result, unchanged.
IoResult<std::unique_ptr<IqSource>> open_source(const config::RadioConfig& radio);

// An error met in a named step of an opening: kind other with "{step}: {text}"; an interrupted one unchanged.
IoError with_step_context(std::string_view step, IoError error);

}  // namespace orvek::sdr
