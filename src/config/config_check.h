#pragma once
// Whether a whole configuration can be used with the loaded presets: run before the configuration is saved and
// before it is applied. Reads both, changes neither, and reports every problem in a fixed order.

#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "base/json/write.h"
#include "config/config.h"
#include "config/preset_library.h"

namespace orvek::config {

struct ConfigError {
  struct UnknownPreset {
    std::string radio;
    bool operator==(const UnknownPreset&) const = default;
  };
  struct ChannelConflict {
    std::string channel;
    std::string name;
    std::uint64_t freq_hz = 0;
    std::string preset_a;  // labels
    std::string preset_b;
    bool operator==(const ChannelConflict&) const = default;
  };
  struct UnknownChannel {
    std::string radio;
    std::string channel;
    bool operator==(const UnknownChannel&) const = default;
  };
  struct OutsideWindow {
    std::string radio;
    std::string channel;
    bool operator==(const OutsideWindow&) const = default;
  };
  struct BadSampleRate {
    std::string radio;
    std::uint32_t sample_rate = 0;
    bool operator==(const BadSampleRate&) const = default;
  };
  struct BadPpm {
    std::string radio;
    double ppm = 0;
    // NaN compares unequal to itself; tests compare the bits.
    bool operator==(const BadPpm& o) const {
      return radio == o.radio && std::bit_cast<std::uint64_t>(ppm) == std::bit_cast<std::uint64_t>(o.ppm);
    }
  };
  struct BadRtlTcpAddress {
    std::string radio;
    bool operator==(const BadRtlTcpAddress&) const = default;
  };
  struct BadSpyServerAddress {
    std::string radio;
    bool operator==(const BadSpyServerAddress&) const = default;
  };
  struct BadTcpSinkAddress {
    bool operator==(const BadTcpSinkAddress&) const = default;
  };
  struct BadBoundaryHour {
    std::uint8_t hour = 0;
    bool operator==(const BadBoundaryHour&) const = default;
  };
  struct DuplicateRadioId {
    std::string radio;
    bool operator==(const DuplicateRadioId&) const = default;
  };
  // Made by the configuration store when writing the file fails; never by validate_config.
  struct Save {
    std::string error;
    bool operator==(const Save&) const = default;
  };

  std::variant<UnknownPreset, ChannelConflict, UnknownChannel, OutsideWindow, BadSampleRate, BadPpm,
               BadRtlTcpAddress, BadSpyServerAddress, BadTcpSinkAddress, BadBoundaryHour, DuplicateRadioId, Save>
      kind;
  bool operator==(const ConfigError&) const = default;
};

// "unknown_preset", "channel_conflict", ...
std::string_view code(const ConfigError& e);
// The Japanese message shown to the user.
std::string message(const ConfigError& e);

// The sample rates every receiver kind may use.
inline constexpr std::uint32_t kAllowedSampleRates[] = {256'000, 1'024'000, 1'536'000, 2'048'000};
inline constexpr double kMaxAbsPpm = 1000;

std::expected<void, std::vector<ConfigError>> validate_config(const AppConfig& config,
                                                              std::span<const Preset> presets);

// One error as it travels to the front end: the detail ("code" and the kind's fields under their names; the
// "save" kind's text stands only in the message) and the filled-in message.
struct ConfigErrorEntry {
  json::Value detail;  // an object; a non-finite ppm is null
  std::string message;
  bool operator==(const ConfigErrorEntry&) const = default;
};

// The entries of the errors, same length and order.
std::vector<ConfigErrorEntry> config_errors_to_json(std::span<const ConfigError> errors);
// [{detail keys in ascending byte order..., "message": ...}, ...]: "message" always last.
void write_json(json::Writer& w, std::span<const ConfigErrorEntry> entries);
void write_json(json::Writer& w, std::span<const ConfigError> errors);

}  // namespace orvek::config
