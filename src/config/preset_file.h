#pragma once
// The preset file: one TOML document per preset. The reader refuses anything this version does not know (an
// unknown key, a newer "format"); the writer produces one fixed layout:
//
//   format = 1
//   label = "..."
//   center_hz = 158000000
//   tables = "orv-std"
//
//   [[channels]]
//   id = "d1"
//   name = "..."
//   freq_hz = 158100000
//   direction = "down"
//   kind = "data"
//   group = "..."
//   pair = "u1"            (only when the channel has a partner)

#include <expected>
#include <string>
#include <string_view>

#include "config/preset.h"

namespace orvek::config {

// Highest "format" this version reads.
inline constexpr std::uint32_t kPresetFormat = 1;

// The text of a file -> a body that passed validate_preset, or one reason: "このファイルは新しい版のアプリが必要です
// （format = N）", "TOML: {reader's text}", "format がありません", or the content problems joined by "; ".
std::expected<PresetBody, std::string> parse_preset_file(std::string_view text);

// A body -> file text; fails (with the writer's own text) on a value TOML cannot hold: text that is not UTF-8, or
// a frequency above the largest TOML integer.
std::expected<std::string, std::string> render_preset_file(const PresetBody& body);

}  // namespace orvek::config
