#pragma once
// What decides, when a configuration is applied, whether a receiver's session must restart or can take the change
// live: the receiving settings (device, preset, tuning, the gain's hardware switches), the preset's contents as
// the session started with them, and the output settings every session copies at its start. Gain values,
// automatic gain and the monitored channels reach a running session as commands instead.

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/preset_library.h"
#include "engine/session.h"

namespace orvek::engine {

// The patch of one radio: each part given replaces that part, each left out keeps it.
struct ApplyPatch {
  std::optional<std::vector<std::string>> monitored;
  std::optional<config::GainConfig> gain;
  std::optional<bool> gain_auto;
};

// Whether two paths name the same file component by component: empty and "." components do not count, so
// "a/b", "a//b/" and "a/./b" are one path; ".." is compared as it stands (nothing is resolved on disk).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Same kind and same identity: the serial of a USB receiver, the path of a recording, the driver, serial and
// arguments of a SoapySDR device, the address and switches of a network server.
bool same_device(const config::DeviceSelector& a, const config::DeviceSelector& b);

// Same gain kind and the same switches that only a reopened device takes (bias tee, direct sampling); the gain
// values themselves do not count.
bool same_gain_switches(const config::GainConfig& a, const config::GainConfig& b);

// A setting that only a new session takes differs: device, preset id, centre, sample rate, ppm (a NaN never
// equal) or the gain's hardware switches.
bool receiving_settings_differ(const config::RadioConfig& old, const config::RadioConfig& next);

// The radio's preset is missing (no id, not in the list, or no list) or its channels or table set are no longer
// those the session started with.
bool preset_contents_differ(std::span<const config::Channel> started_channels, std::string_view started_tables,
                            const config::RadioConfig& next, const config::PresetList* presets);

// An output setting that every session copies at its start differs: the folder (as a path), the three file
// switches, the day boundary or IQ recording on voice. The TCP and display settings do not count.
bool output_settings_differ(const config::OutputConfig& old, const config::OutputConfig& next);

// The commands that carry a kept radio's live changes to its session, in the order they are sent: the monitored
// list, the gain, the automatic-gain switch, each only when it differs.
std::vector<SessionCommand> live_changes(const config::RadioConfig& old, const config::RadioConfig& next);

}  // namespace orvek::engine
